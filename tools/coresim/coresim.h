// A simulated Xray core for tests and benchmarks: a gRPC server with
// HandlerService and StatsService that answers as a real core does (same
// error texts, status UNKNOWN), keeps inbounds, users and per-user traffic
// counters in memory, and reports loudly every request that would crash a
// real core or that carries a payload our definitions do not describe.
//
// Thread-safe: the test API may be used from any thread while requests run.
#ifndef TARN_TOOLS_CORESIM_CORESIM_H_
#define TARN_TOOLS_CORESIM_CORESIM_H_

#include <grpcpp/grpcpp.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "coresim/model.h"
#include "coresim/version.h"

namespace coresim {

enum class Method {
  kAddInbound,
  kRemoveInbound,
  kAlterInbound,
  kGetStats,
  kQueryStats,
  kGetSysStats,
  kGetInboundUsers,
  kListInbounds,
};
inline constexpr size_t kMethods = 8;
const char* MethodName(Method method);

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: an ephemeral port, see Server::port
  // The shared inbounds the core is configured with, by tag.
  std::map<std::string, Protocol> inbounds;
  // How many requests to keep for Requests(); 0 keeps none (benchmarks).
  size_t record_limit = 10000;
  // Print faults on standard error as they happen.
  bool loud = true;
  // The Xray release answered as: the ReceiverConfig layout it reads, the
  // texts and codes of its errors.
  Version version;
};

// One request as received: its method and a copy of its message.
struct Request {
  Method method;
  std::shared_ptr<const google::protobuf::Message> message;
};

class Server {
 public:
  explicit Server(Options options);
  ~Server();  // stops

  // Starts serving; after a Stop, on the same port as before. The state
  // (inbounds, users, counters) outlives a Stop, as if the core kept it.
  absl::Status Start();
  // Stops serving at once; requests in flight are cancelled.
  void Stop();
  int port() const;
  std::string target() const;  // "host:port"

  // A core process that restarts: stops serving, loses every user, own
  // inbound and counter, and serves again on the same port with its uptime
  // counted from now.
  absl::Status Restart();
  // Seconds since construction or the last Restart, as GetSysStats answers.
  uint32_t Uptime() const;

  // State of the core.
  Model& model() { return model_; }
  bool crashed() const { return model_.crashed(); }
  std::vector<std::string> faults() const { return model_.faults(); }

  // The requests received, oldest first, up to the record limit.
  std::vector<Request> Requests() const;
  void ClearRequests();
  // Requests of `method` received since construction, counted also when
  // none are recorded (record_limit 0); cheap enough to poll.
  uint64_t RequestCount(Method method) const;
  // Requests of `method` answered with an error (an injected failure or
  // the core's own refusal), counted as RequestCount is.
  uint64_t RefusedCount(Method method) const;

  // Makes the next `times` requests of `method` (every later one by
  // default) fail with `status` without touching the state, until
  // ClearFailure.
  void Fail(Method method, grpc::Status status,
            uint64_t times = std::numeric_limits<uint64_t>::max());
  void ClearFailure(Method method);

  // Freezes the core as SIGSTOP would: requests are taken in but neither
  // handled nor answered until Thaw, which handles them in arrival order
  // (their effects, counter resets included, apply then, whether or not
  // the client still waits). Stop thaws first.
  void Freeze();
  void Thaw();
  size_t Held() const;  // requests waiting for Thaw

  // Called by the services: runs `work` (which handles one request) now, or
  // at Thaw while frozen.
  void Handle(std::function<void()> work);
  // Called by the services: records the request and returns the injected
  // failure, if any.
  std::optional<grpc::Status> Received(
      Method method, const google::protobuf::Message& request);
  // Called by the services with the status a request is answered with.
  void Answered(Method method, const grpc::Status& status);

 private:
  class Handler;
  class Stats;

  const Options options_;
  Model model_;
  std::unique_ptr<Handler> handler_;
  std::unique_ptr<Stats> stats_;

  mutable std::mutex mu_;
  std::unique_ptr<grpc::Server> server_ ABSL_GUARDED_BY(mu_);
  int port_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<Request> requests_ ABSL_GUARDED_BY(mu_);
  struct Failure {
    grpc::Status status;
    uint64_t left = 0;
  };
  std::map<Method, Failure> failures_ ABSL_GUARDED_BY(mu_);
  bool failing_ ABSL_GUARDED_BY(mu_) = false;  // failures_ not empty
  bool frozen_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<std::function<void()>> held_ ABSL_GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point started_ ABSL_GUARDED_BY(mu_);
  std::array<std::atomic<uint64_t>, kMethods> counts_{};   // by Method
  std::array<std::atomic<uint64_t>, kMethods> refused_{};  // by Method
};

}  // namespace coresim

#endif  // TARN_TOOLS_CORESIM_CORESIM_H_
