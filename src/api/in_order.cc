/*
 * Keeps, for each lane, the ends that came too early and runs them by ticket. If ticket 1 comes
 * before 0, Run finds no end for ran = 0 and returns; the call with 0 then runs both.
 */
#include "api/in_order.h"

#include <utility>

namespace api {

InOrder::InOrder(size_t lanes) : lanes_(lanes == 0 ? 1 : lanes) {}

uint64_t InOrder::Take(size_t lane) {
  std::lock_guard lock(mu_);
  return lanes_.at(lane).taken++;
}

uint64_t InOrder::Next(size_t lane) const {
  std::lock_guard lock(mu_);
  return lanes_.at(lane).taken;
}

void InOrder::Run(size_t lane, uint64_t ticket, std::function<void()> end) {
  std::unique_lock lock(mu_);
  Lane& own = lanes_.at(lane);
  own.waiting.emplace(ticket, std::move(end));
  // Whoever runs the lane now runs this end too, when its turn comes.
  if (own.running) return;
  own.running = true;
  for (auto next = own.waiting.find(own.ran); next != own.waiting.end();
       next = own.waiting.find(own.ran)) {
    std::function<void()> run = std::move(next->second);
    own.waiting.erase(next);
    // Unlocked so that an end may itself call Take or Run; running stays true, so other callers
    // only queue.
    lock.unlock();
    run();
    lock.lock();
    ++own.ran;
  }
  own.running = false;
}

}  // namespace api
