/*
 * Keeps callables in two places under one mutex: a map ordered by due time, which the object's own
 * thread empties, and a list that waits for an explicit release. RunAll empties both on the
 * caller's thread and sets a draining flag; while it is set, After and Hang run new work at once
 * instead of storing it. Resume clears the flag.
 */
#include "devcache/parked.h"

#include <utility>

namespace devcache {

// thread_ is declared last, so the lock, the queues and the flags exist before Loop reads them.
Parked::Parked() : thread_([this] { Loop(); }) {}

Parked::~Parked() {
  RunAll();
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Parked::After(std::chrono::milliseconds delay, Work work) {
  {
    std::lock_guard lock(mu_);
    if (!draining_) {
      delayed_.emplace(std::chrono::steady_clock::now() + delay,
                       std::move(work));
      cv_.notify_all();
      return;
    }
  }
  work();
}

void Parked::Hang(Work work) {
  {
    std::lock_guard lock(mu_);
    if (!draining_) {
      hung_.push_back(std::move(work));
      return;
    }
  }
  work();
}

void Parked::ReleaseHung() {
  std::vector<Work> released;
  {
    std::lock_guard lock(mu_);
    released.swap(hung_);
  }
  for (auto& work : released) work();
}

size_t Parked::HungCount() {
  std::lock_guard lock(mu_);
  return hung_.size();
}

void Parked::RunAll() {
  std::vector<Work> released;
  {
    std::lock_guard lock(mu_);
    draining_ = true;
    released.swap(hung_);
    for (auto& [when, work] : delayed_) released.push_back(std::move(work));
    delayed_.clear();
  }
  for (auto& work : released) work();
}

void Parked::Resume() {
  std::lock_guard lock(mu_);
  draining_ = false;
}

void Parked::Loop() {
  std::unique_lock lock(mu_);
  while (!quit_) {
    if (delayed_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = delayed_.begin();
    // A copy: RunAll may empty the map while this thread waits.
    const std::chrono::steady_clock::time_point due = first->first;
    if (due > std::chrono::steady_clock::now()) {
      cv_.wait_until(lock, due);
      // Look again rather than run `first`: an earlier entry may have arrived, or the map may be
      // empty.
      continue;
    }
    Work work = std::move(first->second);
    delayed_.erase(first);
    lock.unlock();
    work();
    lock.lock();
  }
}

}  // namespace devcache
