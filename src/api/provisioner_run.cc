// The provisioner's operations: planning the requests for an account,
// sending them one after another, recording what the core confirmed, and
// telling how it went.
#include <optional>
#include <source_location>
#include <utility>

#include "api/errors.h"
#include "api/core/window.h"
#include "api/provisioner.h"

namespace api {

using core::Slot;

struct Provisioner::Operation {
  core::Key key;
  std::string hash;
  size_t lane = 0;
  uint32_t version = 0;
  Origin origin = Origin::kTick;
  bool add = false;  // the wanted state when it was planned
  bool changed = false;
  std::vector<Step> steps;
  size_t next = 0;
  proto::Account account;  // what additions are made of
  absl::Status failure;    // the last failure that is not "already so"
  absl::Status already;    // the last "already there / gone" answer
  bool made = false;       // a step changed the core
  bool aborted = false;    // superseded by a newer wanted state
};

std::vector<Provisioner::Step> Provisioner::Plan(const core::Key& key,
                                                 const Entry& entry, bool force,
                                                 bool* changed) const {
  std::vector<Step> steps;
  auto held = [&](Slot slot) { return entry.held[static_cast<size_t>(slot)]; };
  if (!Wanted(entry)) {
    for (Slot slot : core::kRemoveOrder) {
      if (!Serves(slot)) continue;
      if (force || held(slot) != Held::kAbsent) steps.push_back({slot, false});
    }
    return steps;
  }
  if (!entry.data) return steps;  // nothing to make the users of
  for (Slot slot : core::kAddOrder) {
    if (!Serves(slot)) continue;
    const Held state = held(slot);
    const uint64_t held_data = entry.held_data[static_cast<size_t>(slot)];
    // A user whose data is unknown (found by a survey that sees only tags,
    // or by an "already exists" after a restart) may hold credentials the
    // service has changed meanwhile: it is made again once, from the data
    // wanted now.
    const bool stale =
        state == Held::kPresent && held_data != DataOf(slot, *entry.data);
    if (!GetsUser(key, entry, slot)) {
      // No user is wanted: one made for earlier data goes, and so does an
      // own inbound on a port that another account holds (changed only
      // when it was made of other data).
      const bool left_out =
          slot == Slot::kShadowsocks && PortHolder(key, entry) != nullptr;
      if (state == Held::kPresent && (!left_out || stale)) *changed = true;
      if (state == Held::kPresent || state == Held::kFailed) {
        steps.push_back({slot, false});
      }
      continue;
    }
    if (stale) *changed = true;
    if (stale || state == Held::kFailed) {
      steps.push_back({slot, false});
      steps.push_back({slot, true});
    } else if (force || state != Held::kPresent) {
      steps.push_back({slot, true});
    }
  }
  return steps;
}

bool Provisioner::Serves(Slot slot) const {
  for (Slot s : slots_) {
    if (s == slot) return true;
  }
  return false;
}

void Provisioner::Pump(size_t lane) {
  Flush();
  while (std::shared_ptr<Operation> op = Take(lane)) {
    if (op->changed) {
      logger_->Info("account changed", {{"id", op->hash}});
    }
    ++operations_;
    // Queued rather than nested: an operation that ends at once starts the
    // next one from this loop, not from inside itself.
    core::RunSoon([this, op = std::move(op)] { Next(op); });
  }
}

std::shared_ptr<Provisioner::Operation> Provisioner::Take(size_t lane) {
  std::lock_guard lock(mu_);
  Lane& waiting = lanes_[lane];
  if (waiting.running >= options_.window || waiting.waiting.empty()) {
    return nullptr;
  }
  const core::Key key = waiting.waiting.front();
  waiting.waiting.pop_front();
  ++waiting.running;
  Entry& entry = entries_.at(key);  // a queued entry is never let go
  entry.queued = false;
  return Prepare(key, entry);
}

std::shared_ptr<Provisioner::Operation> Provisioner::Prepare(
    const core::Key& key, Entry& entry) {
  auto op = std::make_shared<Operation>();
  op->key = key;
  op->hash = TextOf(key);
  op->lane = entry.shard;
  op->version = entry.version;
  op->origin = static_cast<Origin>(entry.origin);
  op->add = Wanted(entry);
  Note(key, entry);
  op->steps = Plan(key, entry, entry.force, &op->changed);
  entry.force = false;
  entry.running = true;
  op->account.set_hash(op->hash);
  if (entry.data) {
    op->account.set_uuid(std::string(entry.data->uuid()));
    op->account.set_password(std::string(entry.data->password()));
    op->account.set_port(entry.data->port());
  }
  return op;
}

void Provisioner::Next(std::shared_ptr<Operation> op) {
  std::optional<Step> next;
  {
    std::lock_guard lock(mu_);
    const uint32_t version = entries_.at(op->key).version;
    while (!next && op->next < op->steps.size()) {
      if (version != op->version) {
        // What is wanted changed: the rest of this operation is not sent.
        op->aborted = true;
        break;
      }
      const Step step = op->steps[op->next++];
      if (Sendable(op->key, op->account, step)) next = step;
    }
  }
  if (!next) return Finish(std::move(op));
  const Step step = *next;
  auto ended = [this, op](absl::Status status) {
    core::RunSoon([this, op, status = std::move(status)] {
      StepEnded(op, std::move(status));
    });
  };
  if (step.add) {
    core_->AddAsync(step.slot, op->account, std::move(ended));
  } else {
    core_->RemoveAsync(step.slot, op->hash, std::move(ended));
  }
}

void Provisioner::StepEnded(const std::shared_ptr<Operation>& op,
                            absl::Status status) {
  const Step step = op->steps[op->next - 1];
  const bool already = !status.ok() && (step.add ? core_->AlreadyPresent(status)
                                                 : core_->AlreadyAbsent(status));
  std::vector<std::string> clashes;  // accounts whose VLESS ids clash
  {
    std::lock_guard lock(mu_);
    Entry& entry = entries_.at(op->key);
    const size_t i = static_cast<size_t>(step.slot);
    if (step.slot == Slot::kVless && step.add && status.ok()) {
      for (const core::Key& other :
           vless_ids_.Held(entry.shard, op->key, op->account.uuid(),
                            &entry.vless_place)) {
        clashes.push_back(TextOf(other));
      }
    } else if (step.slot == Slot::kVless && !step.add &&
               (status.ok() || already)) {
      vless_ids_.Gone(op->key, &entry.vless_place);
    }
    if (step.add && status.ok()) {
      entry.held[i] = Held::kPresent;
      entry.held_data[i] = core::SlotData(step.slot, op->account);
    } else if (step.add && already) {
      // There, but made of what? The data it was last made of, when known
      // (kept through a pass that forgot what the cores hold); else
      // unknown, and it is made again.
      entry.held[i] = Held::kPresent;
    } else if (step.add) {
      entry.held[i] =
          step.slot == Slot::kShadowsocks ? Held::kFailed : Held::kUnknown;
    } else if (status.ok() || already) {
      entry.held[i] = Held::kAbsent;
      entry.held_data[i] = 0;
      // Gone by this removal: the counters hold traffic not read yet.
      if (status.ok() && !op->add) entry.owed = true;
    } else {
      entry.held[i] = Held::kUnknown;
    }
  }
  for (const std::string& other : clashes) {
    // Cores before 25.8.29 tell the two apart; later ones serve only one of
    // them, so the ids must be changed at the service.
    logger_->Log(logger::Level::kWarn,
                 "vless ids differ only in bytes 6-7; Xray 25.8.29 and later "
                 "cannot tell the users apart",
                 {{"hash", op->hash}, {"other", other}},
                 std::source_location::current());
  }
  if (status.ok()) {
    op->made = true;
  } else if (already) {
    op->already = std::move(status);
  } else {
    op->failure = std::move(status);
  }
  Next(op);
}

void Provisioner::Finish(std::shared_ptr<Operation> op) {
  bool loaded = false;
  bool removed = false;
  bool followed = false;
  {
    std::lock_guard lock(mu_);
    Entry& entry = entries_.at(op->key);  // a running entry is never let go
    entry.running = false;
    --lanes_[op->lane].running;
    if (entry.load) {
      entry.load = false;
      loaded = --loading_ == 0;
    }
    // The final reading follows only removals that removed something: one
    // that found everything gone already leaves nothing to read.
    removed = !op->add && !op->aborted && entry.owed && !Wanted(entry) &&
              Settled(op->key, entry);
    // Served again, its counters are read by the ticks.
    if (removed || (op->add && !op->aborted)) entry.owed = false;
    followed = entry.version != op->version || entry.force;
    if (followed) {
      // Followed at once by what is wanted now.
      entry.queued = true;
      lanes_[op->lane].waiting.push_front(op->key);
    } else {
      if (entry.event) {
        entry.event = false;
        --events_;
      }
      Release(entry);
    }
    idle_.notify_all();
  }
  if (!op->aborted) Report(*op);
  if (removed && hooks_.removed) hooks_.removed(op->hash);
  if (loaded && hooks_.loaded) hooks_.loaded();
  Pump(op->lane);
  if (followed) return;
  // Counted until its hooks have run: whoever waits for the provisioner to
  // rest (WaitIdle, the destructor) then sees what they started.
  std::lock_guard lock(mu_);
  --busy_;
  idle_.notify_all();
}

void Provisioner::Report(const Operation& op) const {
  const bool ok = op.failure.ok();
  if (op.origin == Origin::kTick && hooks_.enforced) {
    hooks_.enforced(op.add, ok);
  }
  // An answer that says only "already there" or "already gone" is no
  // failure: the user is as wanted. It is told (at debug) only when no
  // step changed the core: an activation that re-adds one user beside
  // three still there has added the account.
  const absl::Status none;
  const absl::Status& shown = !ok ? op.failure : op.made ? none : op.already;
  const bool by_hash = op.origin == Origin::kEvent;
  const logger::Level level = ok ? logger::Level::kDebug : logger::Level::kError;
  const auto here = std::source_location::current();
  if (op.add) {
    // Additions of the ticks (and of the cores' own healing) are not
    // reported, failed or not.
    if (op.origin != Origin::kEvent && op.origin != Origin::kLoad) return;
    if (!shown.ok()) {
      logger_->Log(level, "failed to add account",
                   {{"error", ErrorText(shown)}, {"id", op.hash}}, here);
    } else if (by_hash) {
      logger_->Debug("added account", {{"hash", op.hash}});
    }
    return;
  }
  // The failure lines carry the account under "id" on every path: one
  // message, one key, whether an event, the load or a tick removed it.
  if (!shown.ok()) {
    logger_->Log(level, "failed to remove account",
                 {{"error", ErrorText(shown)}, {"id", op.hash}}, here);
  } else if (by_hash) {
    logger_->Debug("removed account", {{"hash", op.hash}});
  } else {
    logger_->Debug("user removed", {{"id", op.hash}});
  }
}

}  // namespace api
