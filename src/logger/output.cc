#include "logger/output.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

namespace logger {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Waits until fd takes more data or `deadline` passes. Returns 0 when the
// descriptor is writable, else the errno that ends the write.
int AwaitWritable(int fd, SteadyClock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return EAGAIN;
    pollfd waiting{.fd = fd, .events = POLLOUT, .revents = 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return errno;
    // Readiness, or an error or hang-up that the next write reports itself.
    if (ready > 0) return 0;
  }
}

}  // namespace

std::string WriteAll(int fd, std::string_view data, std::string_view path,
                     std::chrono::milliseconds wait) {
  // Taken at the first full descriptor only: a line that never meets one
  // costs no clock reading.
  SteadyClock::time_point deadline{};
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      if (deadline == SteadyClock::time_point{}) deadline = SteadyClock::now() + wait;
      error = AwaitWritable(fd, deadline);
      if (error == 0) continue;
    }
    return "write " + std::string(path) + ": " + strerror(error);
  }
  return {};
}

}  // namespace logger
