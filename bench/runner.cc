/*
 * Draws call indexes from a Batch until its count or deadline stops new calls, then waits for
 * those already started, so the elapsed time covers them too. Blocking workers share an atomic
 * index; the windowed run issues from the calling thread while completion callbacks free slots.
 * Failed calls also add a latency and count as calls.
 */
#include "runner.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "absl/strings/str_cat.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start)
      .count();
}

}  // namespace

Outcome RunThreads(const Batch& batch, int threads) {
  std::atomic<size_t> next{0};
  std::atomic<size_t> errors{0};
  // One list per worker, so recording needs no lock; they are merged after the joins.
  std::vector<std::vector<double>> latencies(threads);
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      // The index is claimed before the deadline check, so one drawn too late is dropped.
      for (size_t i;
           (i = next++) < batch.count && Clock::now() < batch.deadline;) {
        std::unique_ptr<Call> call = batch.make(i);
        const Clock::time_point sent = Clock::now();
        if (!call->Run().ok()) ++errors;
        latencies[t].push_back(MillisSince(sent));
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  Outcome outcome;
  outcome.mode = absl::StrCat(threads, " threads");
  outcome.seconds = SecondsSince(start);
  outcome.errors = errors;
  for (auto& part : latencies) {
    outcome.latencies_ms.insert(outcome.latencies_ms.end(), part.begin(),
                                part.end());
  }
  outcome.calls = outcome.latencies_ms.size();
  return outcome;
}

Outcome RunWindow(const Batch& batch, int window) {
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0;
  Outcome outcome;
  outcome.mode = absl::StrCat("window ", window);
  const Clock::time_point start = Clock::now();
  for (size_t i = 0; i < batch.count && Clock::now() < batch.deadline; ++i) {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return in_flight < window; });
      ++in_flight;
    }
    Call* call = batch.make(i).release();
    const Clock::time_point sent = Clock::now();
    call->Start([&, call, sent](grpc::Status status) {
      // Measured before locking, so waiting for other callbacks adds no latency.
      double ms = MillisSince(sent);
      delete call;
      std::lock_guard lock(mu);
      outcome.latencies_ms.push_back(ms);
      if (!status.ok()) ++outcome.errors;
      --in_flight;
      // Notified under the lock: the final wait cannot return and destroy cv before this callback
      // unlocks.
      cv.notify_all();
    });
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return in_flight == 0; });
  outcome.seconds = SecondsSince(start);
  outcome.calls = outcome.latencies_ms.size();
  return outcome;
}

Outcome Best(Outcome a, Outcome b) {
  double rate_a = a.calls / a.seconds, rate_b = b.calls / b.seconds;
  // 1000 calls in 2 s (500/s) beat 600 in 1.5 s (400/s); a tie gives a.
  return rate_a >= rate_b ? std::move(a) : std::move(b);
}

}  // namespace bench
