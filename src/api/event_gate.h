// Lets the events of different accounts run side by side, so that one slow
// or frozen core holds up only the events of its own accounts, while the
// events of one account still run one after another, in the order they
// came (a deactivation followed by an activation must end with the user
// added).
//
// At most `limit` events are held, running or waiting behind an earlier
// event of their account; Run blocks the event thread until one ends, and
// the rest of the stream waits at the service.
//
// Thread-safety: Run is called from one thread (the subscription's); the
// function handed to an event may be called from any thread.
#ifndef TARN_API_EVENT_GATE_H_
#define TARN_API_EVENT_GATE_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"

namespace api {

class EventGate {
 public:
  // Called once the event has ended, from any thread.
  using Done = std::function<void()>;
  using Event = std::function<void(Done)>;

  explicit EventGate(size_t limit);
  EventGate(const EventGate&) = delete;
  EventGate& operator=(const EventGate&) = delete;

  // Starts `event` at once, or queues it behind the earlier events of
  // `account`; first waits while `limit` events are held.
  void Run(const std::string& account, Event event);
  // Waits until no event is held.
  void WaitIdle();

 private:
  void Start(const std::string& account, Event event);
  void Ended(const std::string& account);

  const size_t limit_;
  std::mutex mu_;
  std::condition_variable changed_;
  size_t held_ ABSL_GUARDED_BY(mu_) = 0;
  // Per account with an event running: the events waiting for it.
  absl::flat_hash_map<std::string, std::deque<Event>> waiting_
      ABSL_GUARDED_BY(mu_);
};

}  // namespace api

#endif  // TARN_API_EVENT_GATE_H_
