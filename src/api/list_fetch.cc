#include "api/list_fetch.h"

#include <utility>

namespace api {

ListFetch::ListFetch(client::Client* cache) : cache_(cache) {}

std::optional<ListFetch::Fetched> ListFetch::Take(
    const std::function<uint64_t()>& stamp, Clock::time_point until) {
  std::unique_lock lock(state_->mu);
  if (!state_->running && !state_->ended) {
    state_->running = true;
    auto fetch = std::make_shared<Fetched>();
    fetch->stamp = stamp();
    fetch->asked = Clock::now();
    lock.unlock();
    // The answer may come at once, on this thread.
    cache_->GetAccountsAsync(
        [state = state_, fetch](absl::StatusOr<client::AccountList> list) {
          fetch->list = std::move(list);
          {
            std::lock_guard lock(state->mu);
            state->running = false;
            state->ended = std::move(*fetch);
          }
          state->ended_cv.notify_all();
        });
    lock.lock();
  }
  state_->ended_cv.wait_until(lock, until,
                              [this]() ABSL_NO_THREAD_SAFETY_ANALYSIS {
                                return state_->ended.has_value();
                              });
  std::optional<Fetched> taken = std::move(state_->ended);
  state_->ended.reset();
  return taken;
}

}  // namespace api
