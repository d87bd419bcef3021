// Issues a batch of unary gRPC calls as fast as one client can: either
// blocking calls on a fixed set of threads, or calls through the callback
// API with a fixed number in flight. The floors of the benchmark are the
// better of the two.
//
// Thread-safety: a Batch's `make` is called from the runner's threads, one
// index at a time each; it must be safe to call concurrently.
#ifndef TARN_BENCH_RUNNER_H_
#define TARN_BENCH_RUNNER_H_

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace bench {

inline double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

using Done = std::function<void(grpc::Status)>;

// One call, issued once, either way. Owns its context and messages.
class Call {
 public:
  virtual ~Call() = default;
  virtual grpc::Status Run() = 0;     // blocking
  virtual void Start(Done done) = 0;  // callback API
};

template <typename Request, typename Response, typename Sync, typename Async>
class Unary final : public Call {
 public:
  Unary(Request request, Sync sync, Async async)
      : request_(std::move(request)), sync_(sync), async_(async) {}
  grpc::Status Run() override { return sync_(&context_, request_, &response_); }
  void Start(Done done) override {
    async_(&context_, &request_, &response_, std::move(done));
  }

 private:
  grpc::ClientContext context_;
  Request request_;
  Response response_;
  Sync sync_;
  Async async_;
};

// The two ways of calling `Method` on `stub`, for MakeCall.
#define BENCH_RPC(stub, Method)                                    \
  [s = (stub)](grpc::ClientContext* c, const auto& r, auto* o) {   \
    return s->Method(c, r, o);                                     \
  },                                                               \
      [s = (stub)](grpc::ClientContext* c, const auto* r, auto* o, \
                   ::bench::Done d) {                              \
        s->async()->Method(c, r, o, std::move(d));                 \
      }

template <typename Response, typename Request, typename Sync, typename Async>
std::unique_ptr<Call> MakeCall(Request request, Sync sync, Async async) {
  return std::make_unique<Unary<Request, Response, Sync, Async>>(
      std::move(request), sync, async);
}

// Calls make(0), make(1), ... up to `count` calls or until `deadline`,
// whichever comes first.
struct Batch {
  size_t count = std::numeric_limits<size_t>::max();
  std::chrono::steady_clock::time_point deadline =
      std::chrono::steady_clock::time_point::max();
  std::function<std::unique_ptr<Call>(size_t)> make;
};

struct Outcome {
  std::string mode;  // "64 threads", "window 256"
  double seconds = 0;
  size_t calls = 0;
  size_t errors = 0;  // answers other than OK (expected for some floors)
  double cpu_seconds = 0;  // of the whole benchmark process, where measured
  std::vector<double> latencies_ms;
};

Outcome RunThreads(const Batch& batch, int threads);
Outcome RunWindow(const Batch& batch, int window);

// The faster of the two (more calls per second).
Outcome Best(Outcome a, Outcome b);

}  // namespace bench

#endif  // TARN_BENCH_RUNNER_H_
