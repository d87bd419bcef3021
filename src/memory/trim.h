// Giving the heap's free memory back to the system after bursts of work.
//
// glibc's malloc keeps what is freed inside its arenas for later use; only
// the free top of the main heap goes back on its own. After a burst (a tick
// over thousands of accounts, thousands of /auth lookups held by a hanging
// cache service and answered at once) the process would keep the burst's
// peak for good. malloc_trim(0) returns every free page of every arena.
//
// A trim walks each arena's free chunks under that arena's lock and costs
// about a millisecond per MiB held free (bench/README.md, "Memory over
// time"), so it runs only when a burst has just ended, and at most once per
// `gap`: a steady 1 s tick trims once a minute, not every second.
#ifndef TARN_MEMORY_TRIM_H_
#define TARN_MEMORY_TRIM_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>

#include "absl/base/thread_annotations.h"

namespace memory {

// Sets glibc's malloc up for a long-running agent; call first in main,
// before any thread starts. Without it glibc raises its mmap threshold to
// the size of every large block freed (up to 32 MiB): after the first tick,
// each tick's account list and core answers (megabytes each) come from the
// heap instead of their own mappings, and their pages stay with the
// process once freed. A fixed threshold gives every block of 128 KiB or
// more back when it is freed. The arenas are kept to two: otherwise each
// thread that finds an arena busy gets one more, up to eight per core, and
// each arena keeps the free memory of its own.
// Measured at 100,000 accounts in bench/run (README.md, "Memory").
void TuneHeap();

// Returns the heap's free pages to the system (glibc: malloc_trim(0)).
// Thread-safe.
void ReturnFree();
// The same on a thread of its own, returning at once: for callers whose
// thread must not wait (the HTTP server's network thread).
void ReturnFreeInBackground();

// Counts units of work under way (metering chains, /auth lookups) and calls
// `release` when a burst ends: the count falls to zero after having reached
// at least `burst` since the last release, and the last release is `gap`
// ago or more. A burst that ends too soon after a release is remembered and
// released by the next end of work after the gap.
//
// Thread-safety: every method may be called from any thread. Started and an
// Ended that leaves work under way take no lock: they run for every /auth
// lookup. `release` runs on the thread whose Ended brought the count to
// zero, outside the lock, so a trimmer whose work ends on the HTTP server's
// or gRPC's threads releases with ReturnFreeInBackground.
class Trimmer {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    size_t burst = 256;
    Clock::duration gap = std::chrono::minutes(1);
    std::function<void()> release = ReturnFree;
    std::function<Clock::time_point()> now = Clock::now;
  };

  explicit Trimmer(Options options);
  Trimmer(const Trimmer&) = delete;
  Trimmer& operator=(const Trimmer&) = delete;

  // `n` units have started.
  void Started(size_t n = 1);
  // `n` units of those started have ended.
  void Ended(size_t n = 1);

 private:
  const Options options_;
  std::atomic<size_t> running_{0};
  std::atomic<size_t> peak_{0};  // most running since the release
  std::mutex mu_;                // taken when the count empties
  bool released_once_ ABSL_GUARDED_BY(mu_) = false;
  Clock::time_point last_release_ ABSL_GUARDED_BY(mu_);
};

}  // namespace memory

#endif  // TARN_MEMORY_TRIM_H_
