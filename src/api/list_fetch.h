// The metering's account list fetches, which a tick waits for only so long:
// a service that hangs on the list delays the tick that asked by at most
// its wait, and the tick goes on with the last good list. A fetch still
// under way is never doubled: the next tick waits for it again, and one
// that ended meanwhile is the next tick's list.
//
// Thread-safety: Take is called by the metering loop alone; the fetch's
// answer comes on a thread of the gRPC library, and a late one may come
// after this object is gone.
#ifndef TARN_API_LIST_FETCH_H_
#define TARN_API_LIST_FETCH_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "cache/client/account_list.h"
#include "cache/client/client.h"

namespace api {

class ListFetch {
 public:
  using Clock = std::chrono::steady_clock;

  // `cache` must outlive the object.
  explicit ListFetch(client::Client* cache);

  struct Fetched {
    absl::StatusOr<client::AccountList> list;
    uint64_t stamp = 0;  // taken when the list was asked for
    Clock::time_point asked;
  };
  // The fetch that ended since the last call, or else the one under way
  // (started now, with `stamp()`, if none is), once it ends; none when it
  // has not ended by `until`.
  std::optional<Fetched> Take(const std::function<uint64_t()>& stamp,
                              Clock::time_point until);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable ended_cv;
    bool running ABSL_GUARDED_BY(mu) = false;
    std::optional<Fetched> ended ABSL_GUARDED_BY(mu);
  };

  client::Client* const cache_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace api

#endif  // TARN_API_LIST_FETCH_H_
