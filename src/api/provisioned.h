// What the agent believes each core holds, per account: the user present
// (its last addition succeeded, or failed only because the user was there
// already), absent (likewise for its last removal) or unknown (anything
// else). With it a tick adds or removes only the accounts whose state it
// does not know to be the wanted one, instead of all of them.
//
// Beliefs are let go whenever they may be wrong: an addition or removal that
// fails otherwise, or that overlaps another one of the same account (the
// cores may apply their steps in any order); a core that restarted (its
// uptime went back) or did not tell its uptime; and every `period` (a full
// pass), so that what changed behind the agent's back is healed within one
// period.
//
// Only known states are stored: a node whose accounts are all present keeps
// one small entry per account.
//
// Thread-safety: every method may be called from any thread; one lock
// guards the whole state.
#ifndef TARN_API_PROVISIONED_H_
#define TARN_API_PROVISIONED_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"

namespace api {

class Provisioned {
 public:
  enum class State { kUnknown, kPresent, kAbsent };
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `cores`: how many cores the accounts are spread over; `period`: the
  // full-pass period (positive). clock: the steady clock when empty.
  Provisioned(size_t cores, std::chrono::nanoseconds period, Clock clock = {});

  State Of(size_t core, const std::string& hash) const;
  // An addition or removal of the user starts: its state is unknown until
  // it ends. Each Begin needs one End, with the state it leaves when it
  // succeeded (kUnknown when it failed). The state is kept only when no
  // other operation of the same user ran meanwhile and the core was not
  // forgotten meanwhile.
  void Begin(size_t core, const std::string& hash);
  void End(size_t core, const std::string& hash, State result);

  // The core's answer to an uptime request sent at `sent` (the clock's
  // now when absent), once per tick. A failure, an uptime lower than the
  // last one, or a start surely later than the one known forgets every user
  // of the core. True when the core was forgotten.
  //
  // The start is known only within bounds: the core read its uptime (whole
  // seconds, rounded down) between the request's sending and its answer. A
  // restart is taken only when the earliest start the new answer allows is
  // after the latest start the earlier answers allowed, so a slow answer
  // is never taken for one.
  bool Uptime(size_t core, const absl::StatusOr<uint32_t>& uptime,
              std::optional<std::chrono::steady_clock::time_point> sent = {});
  std::chrono::steady_clock::time_point Now() const { return clock_(); }

  // Called at the start of each tick: once `period` has passed since the
  // last full pass (or since construction), forgets everything and returns
  // true.
  bool StartTick();

  // Users whose state is known, over all cores; for tests and telemetry.
  size_t Known() const;

 private:
  struct Entry {
    State state = State::kUnknown;
    uint32_t running = 0;  // additions and removals under way
    bool spoiled = false;  // something overlapped the running ones
  };
  struct Core {
    absl::flat_hash_map<std::string, Entry> users;
    bool seen = false;  // an uptime has been read
    uint32_t uptime = 0;
    // The latest time the core can have started, from the answers since
    // it was first seen or last found restarted.
    std::chrono::steady_clock::time_point started_by;
  };

  void Forget(Core& core) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const std::chrono::nanoseconds period_;
  const Clock clock_;
  mutable std::mutex mu_;
  std::vector<Core> cores_ ABSL_GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point last_pass_ ABSL_GUARDED_BY(mu_);
};

}  // namespace api

#endif  // TARN_API_PROVISIONED_H_
