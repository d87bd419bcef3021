// A TCP relay for fault tests: listens on a loopback port and forwards each
// connection to a target. On demand it freezes the connections open at
// that moment: they forward nothing and close nothing, which is how a link
// looks when a NAT, firewall or load balancer on the way dropped its state
// or hung. Connections accepted later are forwarded as usual.
//
// One I/O thread serves every connection. Thread-safety: Start, Stop and
// Freeze are called by one thread at a time; the others from any thread.
#ifndef TARN_TOOLS_RELAY_RELAY_H_
#define TARN_TOOLS_RELAY_RELAY_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "absl/status/status.h"

namespace relay {

class Relay {
 public:
  Relay();
  ~Relay();  // stops
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Listens on a free loopback port and forwards to `target` ("host:port",
  // a numeric IPv4 address). Fails when the target cannot be parsed, the
  // port cannot be bound or the relay is running.
  absl::Status Start(const std::string& target);
  // Closes the listener and every connection, frozen ones included.
  void Stop();
  // "127.0.0.1:port" of the listener, for clients.
  std::string target() const { return target_; }

  // Freezes every connection open now; returns once none of them forwards
  // any more. New connections are not affected.
  void Freeze();

  // Connections accepted so far.
  uint64_t Accepted() const { return accepted_.load(); }
  // Bytes forwarded from clients to the target so far.
  uint64_t UpstreamBytes() const { return upstream_bytes_.load(); }

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
  std::thread io_thread_;
  std::string target_;
  std::atomic<uint64_t> accepted_{0};
  std::atomic<uint64_t> upstream_bytes_{0};
};

}  // namespace relay

#endif  // TARN_TOOLS_RELAY_RELAY_H_
