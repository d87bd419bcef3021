// A fixed set of worker threads that runs batches of work.
//
// A batch is one function and a count: the workers call fn(0) ... fn(n-1),
// each index once, in order of claim. Batches wait in a list whose total of
// unclaimed items is bounded; a batch that would pass the bound is refused.
// This keeps per-account work at a fixed number of threads and a bounded
// amount of queued work, however many accounts a node carries.
//
// Thread-safety: ForEach may be called from any thread. The destructor drops
// work that no worker has claimed and waits for the running items.
#ifndef TARN_API_POOL_H_
#define TARN_API_POOL_H_

#include <cstddef>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"

namespace api {

class WorkPool {
 public:
  WorkPool(size_t threads, size_t max_pending);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues fn(i) for every i in [0, count); returns at once. False (and
  // nothing queued) when the unclaimed items would pass max_pending.
  bool ForEach(size_t count, std::function<void(size_t)> fn);
  bool Post(std::function<void()> fn);

  // Waits until nothing is queued or running. For tests.
  void WaitIdle();

 private:
  struct Batch {
    size_t count;
    size_t next = 0;
    std::function<void(size_t)> fn;
  };
  void Work();
  bool HasWork() const ABSL_SHARED_LOCKS_REQUIRED(mu_);
  bool Idle() const ABSL_SHARED_LOCKS_REQUIRED(mu_);

  const size_t max_pending_;
  std::mutex mu_;
  std::condition_variable work_ready_;  // HasWork may have become true
  std::condition_variable idle_;        // Idle may have become true
  std::deque<std::shared_ptr<Batch>> batches_ ABSL_GUARDED_BY(mu_);
  size_t pending_ ABSL_GUARDED_BY(mu_) = 0;
  size_t running_ ABSL_GUARDED_BY(mu_) = 0;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace api

#endif  // TARN_API_POOL_H_
