/*
 * Admits starts against a slot count and a queue that share one mutex. Submit takes a slot or
 * queues; Done refills it. Both run starts through RunSoon after unlocking, because a start may
 * call Done on the same thread.
 */
#include "api/core/window.h"

#include <utility>

namespace core {
namespace {

// The runs queued on this thread while a RunSoon is under way; null when
// none is.
thread_local std::deque<std::function<void()>>* queued = nullptr;

}  // namespace

void RunSoon(std::function<void()> fn) {
  if (queued != nullptr) {
    queued->push_back(std::move(fn));
    return;
  }
  std::deque<std::function<void()>> runs;
  queued = &runs;
  fn();
  while (!runs.empty()) {
    std::function<void()> next = std::move(runs.front());
    runs.pop_front();
    next();
  }
  queued = nullptr;
}

// A limit of 0 would queue every start with no Done ever coming to release one.
Window::Window(size_t limit, size_t max_waiting)
    : limit_(limit == 0 ? 1 : limit), max_waiting_(max_waiting) {}

bool Window::Submit(std::function<void()> start) {
  {
    std::lock_guard lock(mu_);
    if (in_flight_ >= limit_) {
      if (waiting_.size() >= max_waiting_) return false;
      waiting_.push_back(std::move(start));
      return true;
    }
    ++in_flight_;
  }
  RunSoon(std::move(start));
  return true;
}

void Window::Done() {
  std::function<void()> next;
  {
    std::lock_guard lock(mu_);
    if (waiting_.empty()) {
      --in_flight_;
      return;
    }
    // in_flight_ stays as it is: with limit 2 and one waiting, Done leaves 2 in flight, the next
    // Done 1.
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  RunSoon(std::move(next));  // the slot passes on
}

size_t Window::in_flight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

size_t Window::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

}  // namespace core
