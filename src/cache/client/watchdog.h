// Work to run at a given time, on one thread of the client's own: what
// ends a call that gRPC's deadline cannot bound (an account list whose
// answer has not begun in time). Rare work: a few entries at a time.
//
// Thread-safety: At may be called from any thread. The work runs on the
// watchdog's thread, never under its lock, and must not block.
#ifndef TARN_CACHE_CLIENT_WATCHDOG_H_
#define TARN_CACHE_CLIENT_WATCHDOG_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "absl/base/thread_annotations.h"

namespace client {

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  Watchdog();
  // Drops the work not yet run and joins the thread.
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void At(Clock::time_point when, std::function<void()> work);

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable changed_;
  std::multimap<Clock::time_point, std::function<void()>> due_
      ABSL_GUARDED_BY(mu_);
  bool quit_ ABSL_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace client

#endif  // TARN_CACHE_CLIENT_WATCHDOG_H_
