/*
 * Holds a bounded number of events and runs one per account at a time. An account's entry in
 * waiting_ means that one of its events is running; the queue inside holds those to follow. Ended
 * starts the next of them or, with none left, erases the entry.
 */
#include "api/event_gate.h"

#include <utility>

namespace api {

// With a limit of 0, Run would wait for ever.
EventGate::EventGate(size_t limit) : limit_(limit == 0 ? 1 : limit) {}

void EventGate::Run(const std::string& account, Event event) {
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      return held_ < limit_;
    });
    ++held_;
    auto [waiting, first] = waiting_.try_emplace(account);
    if (!first) {
      // Started when the events before it have ended.
      waiting->second.push_back(std::move(event));
      return;
    }
  }
  // Outside the lock, as an event may call its Done before it returns, and Ended takes mu_.
  Start(account, std::move(event));
}

void EventGate::Start(const std::string& account, Event event) {
  event([this, account] { Ended(account); });
}

void EventGate::Ended(const std::string& account) {
  Event next;
  {
    std::lock_guard lock(mu_);
    --held_;
    auto waiting = waiting_.find(account);
    if (waiting->second.empty()) {
      waiting_.erase(waiting);
    } else {
      next = std::move(waiting->second.front());
      waiting->second.pop_front();
    }
    // Under the lock: once WaitIdle sees nothing held, the gate may go.
    changed_.notify_all();
  }
  if (next) Start(account, std::move(next));
}

void EventGate::WaitIdle() {
  std::unique_lock lock(mu_);
  changed_.wait(
      lock, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return held_ == 0; });
}

}  // namespace api
