// The traffic counters last read from each core, for metering that reads
// them without resetting them: each reading bills the difference from the
// last, so a reading whose answer is lost loses nothing (the next one
// carries it), and the values are kept in the state file across restarts.
//
// A core's counters start from zero when the core restarts: a value below
// the last one is counted from zero, and a core known to have restarted
// has its values forgotten. A core whose last values are not known (no
// state file yet, or one written while counters were reset on read) takes
// its first reading as the starting point and bills nothing for it: billing
// it would bill everything the core counted since its start again.
//
// Thread-safety: every method may be called from any thread; one lock.
#ifndef TARN_API_COUNTS_H_
#define TARN_API_COUNTS_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "api/core/core.h"
#include "state/state.h"

namespace api {

class LastCounts {
 public:
  // `cores`: each core's name (its API address), by shard.
  explicit LastCounts(std::vector<std::string> cores);

  // The traffic since the last reading of core `shard`, given what its
  // counters hold now (the users' uplink plus downlink); remembers `now`.
  // When the core's last values were not known, `first` is set and nothing
  // is billed.
  core::Traffic Difference(size_t shard, const core::Traffic& now,
                           bool* first);
  // The core restarted: its counters start again from zero.
  void Restarted(size_t shard);

  // As kept in the state file, and back: cores are matched by name, so a
  // changed core list never mixes two cores' counters.
  std::vector<state::CoreCounters> Export() const;
  void Import(const std::vector<state::CoreCounters>& cores);

 private:
  struct Core {
    std::string name;
    bool known = false;
    core::Traffic last;
  };
  mutable std::mutex mu_;
  std::vector<Core> cores_ ABSL_GUARDED_BY(mu_);
};

}  // namespace api

#endif  // TARN_API_COUNTS_H_
