// Work held back on purpose: calls answered after a delay, or held until
// released. Used by the development cache service to inject slow and hung
// answers.
//
// Thread-safety: every method may be called from any thread. Work runs on
// the object's own thread (or on the caller's in RunAll), never under its
// lock, so work may call back into this object.
#ifndef TARN_TOOLS_DEVCACHE_PARKED_H_
#define TARN_TOOLS_DEVCACHE_PARKED_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"

namespace devcache {

class Parked {
 public:
  using Work = std::function<void()>;

  Parked();
  // Runs whatever is still held, then joins the thread.
  ~Parked();
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;

  // Runs `work` once `delay` has passed.
  void After(std::chrono::milliseconds delay, Work work);
  // Holds `work` until ReleaseHung or RunAll.
  void Hang(Work work);
  // Runs every held work now, on the caller's thread.
  void ReleaseHung();
  // How many works Hang holds now.
  size_t HungCount();
  // Runs every held and delayed work now, and from now on runs new work at
  // once, until Resume.
  void RunAll();
  void Resume();

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, Work> delayed_
      ABSL_GUARDED_BY(mu_);
  std::vector<Work> hung_ ABSL_GUARDED_BY(mu_);
  bool draining_ ABSL_GUARDED_BY(mu_) = false;
  bool quit_ ABSL_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace devcache

#endif  // TARN_TOOLS_DEVCACHE_PARKED_H_
