/*
 * Binds a Unix datagram socket in the constructor and returns one datagram per Receive, with poll
 * bounding the wait so that a silent sender costs the timeout and not a hang.
 */
#include "notify/listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <stdexcept>

#include "gtest/gtest.h"

namespace notify_test {

Listener::Listener(std::string name) : name_(std::move(name)) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (name_.empty() || name_.size() > sizeof(address.sun_path)) {
    throw std::invalid_argument("socket name length");
  }
  name_.copy(address.sun_path, name_.size());
  // The kernel knows an abstract name by its leading zero byte. Only the address changes: name_
  // keeps the '@' that name() hands out and the destructor tests.
  if (name_[0] == '@') address.sun_path[0] = '\0';
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // An abstract name is every byte up to this length, so passing sizeof(address) would bind one
  // padded with zeros.
  const socklen_t length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
  if (fd_ < 0 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    throw std::runtime_error("bind " + name_);
  }
}

Listener::~Listener() {
  ::close(fd_);
  if (name_[0] != '@') std::remove(name_.c_str());
}

std::optional<std::string> Listener::Receive(
    std::chrono::milliseconds timeout) {
  pollfd fd = {fd_, POLLIN, 0};
  if (::poll(&fd, 1, static_cast<int>(timeout.count())) != 1) {
    return std::nullopt;
  }
  char buffer[4096];
  const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
  // An empty datagram gives n == 0 and comes back as an empty string, not as none.
  if (n < 0) return std::nullopt;
  return std::string(buffer, static_cast<size_t>(n));
}

std::string UniquePath(const std::string& kind) {
  return ::testing::TempDir() + "tarn-notify-" + kind + "-" +
         std::to_string(::getpid());
}

std::string UniqueAbstractName(const std::string& kind) {
  return "@tarn-notify-" + kind + "-" + std::to_string(::getpid());
}

}  // namespace notify_test
