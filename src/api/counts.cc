/*
 * Turns the running counters of each core into traffic since its previous reading. Difference
 * compares a reading with the core's record and then replaces the record, Restarted empties it,
 * and Export and Import carry records across a restart. Import overwrites the records it matches,
 * so it belongs before the first reading.
 */
#include "api/counts.h"

#include <utility>

namespace api {

LastCounts::LastCounts(std::vector<std::string> cores) {
  std::lock_guard lock(mu_);
  cores_.resize(cores.size());
  for (size_t i = 0; i < cores.size(); ++i) cores_[i].name = std::move(cores[i]);
}

// For a known core, a last value of 100 and a new one of 150 give 50, while a new one of 30 gives
// 30; a key without a last value counts in full. A shard out of range leaves `first` untouched.
core::Traffic LastCounts::Difference(size_t shard, const core::Traffic& now,
                                     bool* first) {
  core::Traffic since;
  std::lock_guard lock(mu_);
  if (shard >= cores_.size()) return since;
  Core& core = cores_[shard];
  *first = !core.known;
  if (core.known) {
    since.reserve(now.size());
    for (const auto& [key, value] : now) {
      auto it = core.last.find(key);
      const int64_t last = it == core.last.end() ? 0 : it->second;
      // Below the last value: the counter started again from zero.
      const int64_t bytes = value >= last ? value - last : value;
      if (bytes != 0) since.emplace(key, bytes);
    }
  }
  // Counters no longer listed are gone from the core: so is their value.
  core.last = now;
  core.known = true;
  return since;
}

void LastCounts::Restarted(size_t shard) {
  std::lock_guard lock(mu_);
  if (shard >= cores_.size()) return;
  // Known to be zero now: the next reading is all new traffic.
  cores_[shard].last.clear();
  cores_[shard].known = true;
}

std::vector<state::CoreCounters> LastCounts::Export() const {
  std::vector<state::CoreCounters> out;
  std::lock_guard lock(mu_);
  for (const Core& core : cores_) {
    // Left out, so that after Import the core is still unknown and its first reading bills
    // nothing.
    if (!core.known) continue;
    state::CoreCounters kept{core.name, {}};
    kept.counters.reserve(core.last.size());
    for (const auto& [key, value] : core.last) {
      kept.counters.push_back({core::HashText(key), value});
    }
    out.push_back(std::move(kept));
  }
  return out;
}

void LastCounts::Import(const std::vector<state::CoreCounters>& cores) {
  std::lock_guard lock(mu_);
  for (const state::CoreCounters& kept : cores) {
    for (Core& core : cores_) {
      if (core.name != kept.core) continue;
      core.last.clear();
      core.last.reserve(kept.counters.size());
      for (const state::Counter& c : kept.counters) {
        if (core::IsHashText(c.key)) core.last[core::KeyOf(c.key)] = c.value;
      }
      core.known = true;
    }
  }
}

}  // namespace api
