// The receiving end of service manager notifications for tests: a datagram
// socket bound by the test, as the service manager binds its own.
#ifndef TARN_TEST_NOTIFY_LISTENER_H_
#define TARN_TEST_NOTIFY_LISTENER_H_

#include <chrono>
#include <optional>
#include <string>

namespace notify_test {

class Listener {
 public:
  // Binds `name`: a filesystem path, or an abstract name written with a
  // leading '@'. Throws when the socket cannot be bound.
  explicit Listener(std::string name);
  ~Listener();  // closes the socket and removes a filesystem path
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The value to give NOTIFY_SOCKET.
  const std::string& name() const { return name_; }

  // The next datagram, or none when nothing arrives within `timeout`.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout);

 private:
  std::string name_;
  int fd_ = -1;
};

// A name no other test binds at the same time: `kind` and this process's
// id, under the test temporary folder for a path.
std::string UniquePath(const std::string& kind);
std::string UniqueAbstractName(const std::string& kind);

}  // namespace notify_test

#endif  // TARN_TEST_NOTIFY_LISTENER_H_
