/*
 * Sends service-manager datagrams, each through a fresh AF_UNIX socket addressed by the stored
 * name; an empty name makes sending a successful no-op. The environment supplies both that name
 * and the watchdog period. The watchdog thread alternates a send with a timed wait, and its
 * destructor ends it through a flag and a condition variable that share one mutex.
 */
#include "notify/notify.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"

namespace notify {
namespace {

absl::Status Errno(std::string_view what) {
  return absl::UnavailableError(
      absl::StrCat(std::string(what), ": ", strerror(errno)));
}

}  // namespace

Notifier Notifier::FromEnvironment() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return Notifier(socket != nullptr ? socket : "");
}

absl::Status Notifier::Send(std::string_view message) const {
  if (socket_.empty()) return absl::OkStatus();
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (socket_.size() > sizeof(address.sun_path)) {
    return absl::InvalidArgumentError("notify socket name too long");
  }
  socket_.copy(address.sun_path, socket_.size());
  // An abstract name has no terminating NUL: its length is the address's.
  if (socket_[0] == '@') address.sun_path[0] = '\0';
  // For "@tarn" the first byte becomes NUL and the length is the offset of sun_path plus 5.
  // Passing the size of the whole structure would make the trailing zeros part of an abstract
  // name.
  const socklen_t length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_.size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno("notify socket");
  const ssize_t sent =
      ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&address), length);
  absl::Status status = absl::OkStatus();
  if (sent < 0) {
    // The error text is built before close, which may overwrite errno.
    status = Errno("notify " + socket_);
  } else if (static_cast<size_t>(sent) != message.size()) {
    status = absl::UnavailableError("notify: message cut short");
  }
  ::close(fd);
  return status;
}

std::optional<std::chrono::microseconds> WatchdogInterval() {
  const char* usec = std::getenv("WATCHDOG_USEC");
  uint64_t value = 0;
  if (usec == nullptr || !absl::SimpleAtoi(usec, &value) || value == 0) {
    return std::nullopt;
  }
  // Set for a process that forked us, the watchdog is not ours to feed.
  if (const char* pid = std::getenv("WATCHDOG_PID"); pid != nullptr) {
    int64_t owner = 0;
    if (!absl::SimpleAtoi(pid, &owner) || owner != ::getpid()) {
      return std::nullopt;
    }
  }
  // WATCHDOG_USEC=30000000 gives 15 s, so a ping that runs somewhat late still lands within the 30
  // s limit.
  return std::chrono::microseconds(value / 2);
}

Watchdog::Watchdog(Notifier notifier, std::chrono::microseconds interval)
    : notifier_(std::move(notifier)),
      interval_(interval),
      thread_([this] { Loop(); }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  stop_changed_.notify_all();
  thread_.join();
}

void Watchdog::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // A failed ping is not retried sooner: the next one comes in time.
    (void)notifier_.Send("WATCHDOG=1");
    const auto next = std::chrono::steady_clock::now() + interval_;
    // The wait releases mu_, which is held during the send, so the destructor can set stop_. The
    // predicate is tested before sleeping, so a stop set before this thread took the lock is not
    // missed.
    if (stop_changed_.wait_until(lock, next, [this] { return stop_; })) {
      return;
    }
  }
}

}  // namespace notify
