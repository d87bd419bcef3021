// Flow control for asynchronous requests: a bounded number in flight, the
// rest waiting in order, and a way to run completions without nesting.
#ifndef TARN_API_CORE_WINDOW_H_
#define TARN_API_CORE_WINDOW_H_

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "absl/base/thread_annotations.h"

namespace core {

// Runs `fn` on the calling thread. Called again from inside such a run (a
// completion that starts the next request, which fails at once and completes
// in turn), it queues `fn` behind the current one instead of nesting, so a
// long run of requests that end at once never deepens the stack.
void RunSoon(std::function<void()> fn);

// At most `limit` requests in flight; further starts wait in order of
// submission. A start must call Done exactly once, when its request has
// ended (successfully or not).
//
// Thread-safety: Submit and Done may be called from any thread.
class Window {
 public:
  // max_waiting bounds the starts that wait for a slot.
  Window(size_t limit, size_t max_waiting);
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Runs `start` (through RunSoon) once a slot is free, at once when one is.
  // False, with `start` dropped unrun, when max_waiting starts already wait.
  bool Submit(std::function<void()> start);
  // A request has ended: its slot goes to the oldest waiting start.
  void Done();

  size_t in_flight() const;
  size_t waiting() const;

 private:
  const size_t limit_;
  const size_t max_waiting_;
  mutable std::mutex mu_;
  size_t in_flight_ ABSL_GUARDED_BY(mu_) = 0;
  std::deque<std::function<void()>> waiting_ ABSL_GUARDED_BY(mu_);
};

}  // namespace core

#endif  // TARN_API_CORE_WINDOW_H_
