// A bound on work under way at once: Acquire waits while `limit` units are
// held. For a thread that may wait (the event subscription), so that the
// work it starts stays bounded and the rest waits upstream.
//
// Thread-safety: every method may be called from any thread. Release
// notifies under the lock, so a WaitIdle woken by it returns only once the
// releasing thread is done with the object.
#ifndef TARN_API_BOUND_H_
#define TARN_API_BOUND_H_

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "absl/base/thread_annotations.h"

namespace api {

class Bound {
 public:
  explicit Bound(size_t limit) : limit_(limit) {}
  Bound(const Bound&) = delete;
  Bound& operator=(const Bound&) = delete;

  void Acquire() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      return held_ < limit_;
    });
    ++held_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    --held_;
    changed_.notify_all();
  }
  // Waits until nothing is held.
  void WaitIdle() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      return held_ == 0;
    });
  }

 private:
  const size_t limit_;
  std::mutex mu_;
  std::condition_variable changed_;
  size_t held_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace api

#endif  // TARN_API_BOUND_H_
