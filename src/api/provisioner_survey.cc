// Asking a core what it holds, so that a start against a warm core sends
// only what is missing and finds the users no account explains.
#include <utility>

#include "api/provisioner.h"

namespace api {

using core::Slot;

void Provisioner::Survey(std::optional<size_t> shard) {
  std::vector<size_t> shards;
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < surveys_.size(); ++i) {
      if (shard && *shard != i) continue;
      SurveyState& survey = surveys_[i];
      if (survey.running) continue;
      survey.running = true;
      survey.listed.fill(false);
      ++busy_;  // waited for as operations are
      shards.push_back(i);
    }
  }
  for (size_t i : shards) SurveySlot(i, 0);
}

void Provisioner::Unknown(size_t shard) {
  for (auto& [key, entry] : entries_) {
    if (entry.shard != shard) continue;
    vless_ids_.Gone(key, &entry.vless_place);
    entry.held.fill(Held::kUnknown);
    entry.held_data.fill(0);
    Release(entry);
  }
}

void Provisioner::SurveySlot(size_t shard, size_t index) {
  {
    std::lock_guard lock(mu_);
    const SurveyState& survey = surveys_[shard];
    while (index < slots_.size() &&
           survey.can[static_cast<size_t>(slots_[index])] == Listing::kNo) {
      ++index;
    }
  }
  if (index == slots_.size()) return Surveyed(shard);
  const Slot slot = slots_[index];
  core_->ListSlotAsync(shard, slot,
                       [this, shard, index, slot](
                           absl::StatusOr<std::vector<core::HeldUser>> users) {
                         {
                           std::lock_guard lock(mu_);
                           SurveyState& survey = surveys_[shard];
                           Listing& can = survey.can[static_cast<size_t>(slot)];
                           if (users.ok()) {
                             can = Listing::kYes;
                             Holds(shard, slot, *users);
                             survey.listed[static_cast<size_t>(slot)] = true;
                           } else if (absl::IsUnimplemented(users.status())) {
                             can = Listing::kNo;
                           }
                         }
                         // The answer's memory goes before the next slot is
                         // asked for.
                         users = absl::StatusOr<std::vector<core::HeldUser>>();
                         SurveySlot(shard, index + 1);
                       });
}

void Provisioner::Holds(size_t shard, Slot slot,
                        const std::vector<core::HeldUser>& users) {
  const size_t i = static_cast<size_t>(slot);
  for (const core::HeldUser& user : users) {
    // A user on a core that does not carry its hash (the endpoints were
    // changed meanwhile) is left alone: entries follow the core that
    // carries them.
    if (core_->ShardOf(core::HashText(user.hash)) % lanes_.size() != shard) {
      continue;
    }
    auto [it, added] = entries_.try_emplace(user.hash);
    Entry& entry = it->second;
    if (added) {
      entry.shard = static_cast<uint16_t>(shard);
      entry.origin = static_cast<uint8_t>(Origin::kCore);
      // The slots listed before it was met did not hold it.
      const SurveyState& survey = surveys_[shard];
      for (size_t j = 0; j < core::kSlots; ++j) {
        if (survey.listed[j]) entry.held[j] = Held::kAbsent;
      }
    }
    if (entry.held[i] != Held::kUnknown) continue;
    entry.held[i] = Held::kPresent;
    entry.held_data[i] = user.data;
  }
  // Whatever is still unknown on this core is not among its users.
  for (auto& [key, entry] : entries_) {
    if (entry.shard == shard && entry.held[i] == Held::kUnknown) {
      entry.held[i] = Held::kAbsent;
    }
  }
}

void Provisioner::Surveyed(size_t shard) {
  std::vector<size_t> lanes;
  bool loaded = false;
  bool again = false;
  {
    std::lock_guard lock(mu_);
    SurveyState& survey = surveys_[shard];
    again = survey.again;
    if (again) {
      // What was listed may predate the restart: the core is asked again,
      // the survey still counted as running.
      survey.again = false;
      survey.listed.fill(false);
      Unknown(shard);
    } else {
      survey.running = false;
      loaded = Told(shard, survey);
      lanes = PendingLanes();
    }
  }
  if (again) return SurveySlot(shard, 0);
  if (loaded && hooks_.loaded) hooks_.loaded();
  for (size_t lane : lanes) Pump(lane);
  Flush();
  // Counted until its hooks have run (see Finish).
  std::lock_guard lock(mu_);
  --busy_;
  idle_.notify_all();
}

bool Provisioner::Told(size_t shard, SurveyState& survey) {
  survey.told = false;
  for (bool listed : survey.listed) survey.told = survey.told || listed;
  if (survey.restarted) {
    survey.restarted = false;
    for (auto& [key, entry] : entries_) {
      if (entry.shard != shard) continue;
      for (Held& held : entry.held) {
        if (held == Held::kUnknown) held = Held::kAbsent;
      }
    }
  }
  // The start-up load's additions that waited for this answer; and, once
  // a list has come, the removals of what no listed account explains.
  bool released = false;
  for (auto& [key, entry] : entries_) {
    if (entry.shard != shard) continue;
    if (entry.surveyed) {
      entry.surveyed = false;
      released = true;
      Schedule(key, entry, Origin::kLoad, /*force=*/!survey.told);
    } else if (generation_ > 0 && !Wanted(entry) && !Busy(entry) &&
               !Settled(key, entry)) {
      Schedule(key, entry, static_cast<Origin>(entry.origin),
               /*force=*/false);
    }
  }
  return released && loading_ == 0;
}
}  // namespace api
