// Whether a core restarted, from the uptimes it tells once per tick.
//
// The start is known only within bounds: the core read its uptime (whole
// seconds, rounded down) between the request's sending and its answer. A
// restart is taken only when the earliest start the new answer allows is
// after the latest start the earlier answers allowed, or when the uptime
// went down, so a slow answer is never taken for one.
//
// Thread-safety: every method may be called from any thread.
#ifndef TARN_API_UPTIME_H_
#define TARN_API_UPTIME_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"

namespace api {

class Uptimes {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  enum class Verdict { kSame, kRestarted, kUnknown };

  explicit Uptimes(size_t cores);

  // The answer of core `core` to an uptime request sent at `sent` and
  // answered at `now`. kUnknown for a failed request (the core may have
  // restarted unseen), kRestarted when it surely did.
  Verdict Answer(size_t core, const absl::StatusOr<uint32_t>& uptime,
                 TimePoint sent, TimePoint now);

 private:
  struct Core {
    bool seen = false;  // an uptime has been read
    uint32_t uptime = 0;
    // The latest time the core can have started, from the answers since
    // it was first seen or last found restarted.
    TimePoint started_by;
    TimePoint sent;  // of the request whose answer was read last
  };
  std::mutex mu_;
  std::vector<Core> cores_ ABSL_GUARDED_BY(mu_);
};

}  // namespace api

#endif  // TARN_API_UPTIME_H_
