// Notifications to the service manager: the datagram protocol of systemd's
// Type=notify services, written out here (no libsystemd). A message is one
// or more "NAME=value" lines, such as "READY=1", sent as one datagram to the
// AF_UNIX socket named by $NOTIFY_SOCKET.
//
// Thread-safety: a Notifier is immutable after construction; Send may be
// called from any thread (each call uses a socket of its own).
#ifndef TARN_NOTIFY_NOTIFY_H_
#define TARN_NOTIFY_NOTIFY_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"

namespace notify {

class Notifier {
 public:
  // Sends nothing: the process runs without a service manager to tell.
  Notifier() = default;
  // `socket` is a filesystem path, or an abstract name written with a
  // leading '@' (as $NOTIFY_SOCKET gives it). Empty: sends nothing.
  explicit Notifier(std::string socket) : socket_(std::move(socket)) {}

  // The socket of $NOTIFY_SOCKET; sends nothing when it is unset or empty.
  static Notifier FromEnvironment();

  bool enabled() const { return !socket_.empty(); }

  // Sends `message` as one datagram. OK, and nothing sent, when disabled.
  // A failure (no such socket, nobody listening) changes nothing else: the
  // caller may log it and go on.
  absl::Status Send(std::string_view message) const;

 private:
  std::string socket_;
};

// The interval at which the service manager wants "WATCHDOG=1": half of
// $WATCHDOG_USEC, when that is set to a positive number and $WATCHDOG_PID
// is unset or names this process; otherwise none.
std::optional<std::chrono::microseconds> WatchdogInterval();

// Sends "WATCHDOG=1" through `notifier` once at construction and then every
// `interval`, from a thread of its own, until destroyed. The thread does
// nothing else, so the pings say that the process is alive and scheduled,
// not that the cache service or the cores answer.
class Watchdog {
 public:
  Watchdog(Notifier notifier, std::chrono::microseconds interval);
  ~Watchdog();  // stops and joins the thread
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  void Loop();

  const Notifier notifier_;
  const std::chrono::microseconds interval_;
  std::mutex mu_;
  std::condition_variable stop_changed_;
  bool stop_ ABSL_GUARDED_BY(mu_) = false;
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace notify

#endif  // TARN_NOTIFY_NOTIFY_H_
