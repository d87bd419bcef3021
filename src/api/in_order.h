// Runs the ends of a core's readings in the order they were asked for.
// Answers to one core's traffic queries can come back, or be handled, in
// any order; billed out of order, a reading without reset would look like
// counters that started again, and a removed account's final report could
// be taken before the reading that holds its last bytes. Each query takes a
// ticket when it is sent; its end runs once every earlier ticket's has.
//
// Every ticket taken must be run exactly once (each query is answered, if
// only by its deadline), so what waits is bounded by the queries in flight.
//
// Thread-safety: every method may be called from any thread. No lock is
// held while an end runs; an end queued meanwhile runs after it, on the
// same thread.
#ifndef TARN_API_IN_ORDER_H_
#define TARN_API_IN_ORDER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "absl/base/thread_annotations.h"

namespace api {

class InOrder {
 public:
  explicit InOrder(size_t lanes);
  InOrder(const InOrder&) = delete;
  InOrder& operator=(const InOrder&) = delete;

  // The ticket of the next query of `lane`, taken when it is sent.
  uint64_t Take(size_t lane);
  // The ticket the next Take of `lane` gives.
  uint64_t Next(size_t lane) const;
  // Runs `end` once the ends of every earlier ticket of `lane` have run.
  void Run(size_t lane, uint64_t ticket, std::function<void()> end);

 private:
  struct Lane {
    uint64_t taken = 0;  // tickets given out
    uint64_t ran = 0;    // ends run, in ticket order
    bool running = false;
    std::map<uint64_t, std::function<void()>> waiting;
  };
  mutable std::mutex mu_;
  std::vector<Lane> lanes_ ABSL_GUARDED_BY(mu_);
};

}  // namespace api

#endif  // TARN_API_IN_ORDER_H_
