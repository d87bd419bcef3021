#include "cache/client/watchdog.h"

#include <utility>

namespace client {

Watchdog::Watchdog() : thread_([this] { Loop(); }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void Watchdog::At(Clock::time_point when, std::function<void()> work) {
  {
    std::lock_guard lock(mu_);
    due_.emplace(when, std::move(work));
  }
  changed_.notify_all();
}

void Watchdog::Loop() {
  std::unique_lock lock(mu_);
  while (!quit_) {
    if (due_.empty()) {
      changed_.wait(lock);
      continue;
    }
    auto first = due_.begin();
    if (first->first > Clock::now()) {
      changed_.wait_until(lock, first->first);
      continue;
    }
    std::function<void()> work = std::move(first->second);
    due_.erase(first);
    lock.unlock();
    work();
    work = nullptr;  // what it holds goes outside the lock too
    lock.lock();
  }
}

}  // namespace client
