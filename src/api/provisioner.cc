// The provisioner's wanted and held states: what its sources say, and when
// an account needs an operation. Running the operations is in
// provisioner_run.cc.
#include "api/provisioner.h"

#include <algorithm>
#include <new>
#include <utility>

namespace api {

using core::Slot;

Provisioner::Provisioner(core::Core* core,
                         std::shared_ptr<logger::Logger> logger,
                         Options options, Hooks hooks)
    : core_(core),
      logger_(std::move(logger)),
      options_(options),
      hooks_(std::move(hooks)),
      slots_(core->Slots()),
      lanes_(std::max<size_t>(core->Shards(), 1)),
      surveys_(lanes_.size()) {}

Provisioner::~Provisioner() { WaitIdle(); }

Provisioner::Entry& Provisioner::EntryOf(const std::string& hash) {
  const core::Key key = core::KeyOf(hash);
  auto [it, added] = entries_.try_emplace(key);
  if (added) {
    it->second.shard =
        static_cast<uint16_t>(core_->ShardOf(hash) % lanes_.size());
    if (!core::IsHashText(hash)) texts_[key] = hash;
  }
  return it->second;
}

std::string Provisioner::TextOf(const core::Key& key) const {
  auto it = texts_.find(key);
  return it == texts_.end() ? core::HashText(key) : it->second;
}

void Provisioner::SetData(Entry& entry, const proto::Account& account,
                          uint64_t stamp) {
  SetData(entry, account.uuid(), account.password(), account.port(), stamp);
}

void Provisioner::SetData(Entry& entry, std::string_view uuid,
                          std::string_view password, int64_t port,
                          uint64_t stamp) {
  if (stamp < entry.data_stamp) return;
  entry.data_stamp = stamp;
  if (entry.data && entry.data->uuid() == uuid &&
      entry.data->password() == password && entry.data->port() == port) {
    return;
  }
  entry.data = Data::Make(uuid, password, port);
  ++entry.version;
}

std::unique_ptr<Provisioner::Data> Provisioner::Data::Make(
    std::string_view uuid, std::string_view password, int64_t port) {
  // Texts beyond 4 GiB are no account's: the service's answers are far
  // smaller.
  void* block = ::operator new(sizeof(Data) + uuid.size() + password.size());
  auto* data = new (block) Data(port, uuid.size(), password.size());
  char* text = reinterpret_cast<char*>(data + 1);
  uuid.copy(text, uuid.size());
  password.copy(text + uuid.size(), password.size());
  return std::unique_ptr<Data>(data);
}

void Provisioner::SetMember(Entry& entry, bool member, uint64_t stamp) {
  if (stamp < entry.member_stamp) return;
  entry.member_stamp = stamp;
  if (entry.member == member) return;
  entry.member = member;
  ++entry.version;
}

void Provisioner::SetAllowed(Entry& entry, bool allowed, uint64_t stamp) {
  if (stamp < entry.allowed_stamp) return;
  entry.allowed_stamp = stamp;
  if (entry.allowed == allowed) return;
  entry.allowed = allowed;
  ++entry.version;
}

bool Provisioner::Wanted(const Entry& entry) {
  return entry.member && entry.allowed;
}

void Provisioner::Listed(const client::AccountList& list, uint64_t stamp,
                         bool load) {
  std::vector<size_t> lanes;
  std::vector<std::string> unlisted;
  bool loaded = false;
  {
    std::lock_guard lock(mu_);
    ++generation_;
    list_stamp_ = std::max(list_stamp_, stamp);
    // Grown once to the list's size: each doubling on the way would hold
    // the old table beside the new one while it moves the entries.
    if (entries_.size() < list.size()) entries_.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      const std::string hash(list.hash(i));
      Entry& entry = EntryOf(hash);
      entry.listed = generation_;
      SetMember(entry, true, stamp);
      ClaimListed(list, i, core::KeyOf(hash), entry);
      if (!load) continue;
      SetData(entry, list.uuid(i), list.password(i), list.port(i), stamp);
      if (!entry.load) {
        entry.load = true;
        ++loading_;
      }
      const SurveyState& survey = surveys_[entry.shard];
      if (survey.running) {
        entry.surveyed = true;  // scheduled when its core has answered
        continue;
      }
      // Everything is sent again unless the core told what it holds.
      Schedule(core::KeyOf(hash), entry, Origin::kLoad,
               /*force=*/!survey.told);
    }
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto current = it++;
      const core::Key& key = current->first;
      Entry& entry = current->second;
      // While its core is surveyed, what it holds is not known yet: the
      // survey's end schedules what is needed.
      const bool surveyed = surveys_[entry.shard].running;
      if (entry.member && generation_ - entry.listed >= 2) {
        // Neither this list nor the one before holds it: whatever was lost
        // on the way (an event sent while the stream was down, or while
        // tarn was stopped), the service no longer wants it served.
        SetMember(entry, false, stamp);
        unlisted.push_back(TextOf(key));
        if (!surveyed) Schedule(key, entry, Origin::kList, /*force=*/false);
      } else if (!Wanted(entry) && !Busy(entry) && !Settled(key, entry)) {
        // A removal that failed in part is completed; users that no
        // account explains are removed.
        if (!surveyed) {
          Schedule(key, entry, static_cast<Origin>(entry.origin),
                   /*force=*/false);
        }
      } else if (Forgettable(entry, stamp)) {
        Let(current);
      }
    }
    loaded = load && loading_ == 0;
    lanes = PendingLanes();
  }
  for (const std::string& hash : unlisted) {
    logger_->Info("account no longer listed", {{"id", hash}});
  }
  if (loaded && hooks_.loaded) hooks_.loaded();
  for (size_t lane : lanes) Pump(lane);
  Flush();
}

void Provisioner::Activated(const proto::Account& account, uint64_t stamp) {
  size_t lane;
  {
    std::lock_guard lock(mu_);
    Entry& entry = EntryOf(account.hash());
    // An activation counts as a listing: the next lists may lag behind it.
    entry.listed = std::max(entry.listed, generation_);
    SetMember(entry, true, stamp);
    SetAllowed(entry, true, stamp);
    SetData(entry, account, stamp);
    Schedule(core::KeyOf(account.hash()), entry, Origin::kEvent,
             /*force=*/Wanted(entry));
    lane = entry.shard;
  }
  Pump(lane);
}

void Provisioner::Deactivated(const std::string& hash, uint64_t stamp) {
  size_t lane;
  {
    std::lock_guard lock(mu_);
    Entry& entry = EntryOf(hash);
    SetMember(entry, false, stamp);
    // A "no" as of its stamp, as an activation is a "yes": a later list
    // that still holds the account makes it a member again, but only an
    // answer asked for after this serves it again.
    SetAllowed(entry, false, stamp);
    Schedule(core::KeyOf(hash), entry, Origin::kEvent,
             /*force=*/!Wanted(entry));
    lane = entry.shard;
  }
  Pump(lane);
}

void Provisioner::Answered(const proto::Account& account, bool allowed,
                           uint64_t stamp, uint64_t list_stamp) {
  size_t lane;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(core::KeyOf(account.hash()));
    // Let go since its list: a newer list no longer holds it.
    if (it == entries_.end()) return;
    Entry& entry = it->second;
    SetAllowed(entry, allowed, stamp);
    if (Wanted(entry)) SetData(entry, account, list_stamp);
    // The whole addition or removal is sent again when the answer's wish
    // holds, as a tick without resync always did; otherwise only what is
    // not known to be as wanted.
    const bool force = !options_.resync && Wanted(entry) == allowed;
    Schedule(core::KeyOf(account.hash()), entry, Origin::kTick, force);
    lane = entry.shard;
  }
  Pump(lane);
}

void Provisioner::CoreRestarted(size_t shard) {
  {
    std::lock_guard lock(mu_);
    // Unknown until the survey tells; what it cannot tell is absent.
    Unknown(shard);
    SurveyState& survey = surveys_[shard];
    survey.restarted = true;
    // Another release may answer now.
    survey.can.fill(Listing::kUnknown);
    if (survey.running) {
      survey.again = true;
      return;
    }
  }
  Survey(shard);
}

void Provisioner::Forget(std::optional<size_t> shard) {
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto current = it++;
    Entry& entry = current->second;
    if (shard && entry.shard != *shard) continue;
    // What each user was last made of is kept: a user found there again
    // is the one this agent made, unless its data changed meanwhile.
    entry.held.fill(Held::kUnknown);
    if (Forgettable(entry, list_stamp_)) Let(current);
  }
}

void Provisioner::Let(Entries::iterator entry) {
  vless_ids_.Gone(entry->first, &entry->second.vless_place);
  // Its port claims lapse with it (see Holds).
  if (!refusals_.empty()) refusals_.erase(entry->first);
  if (!shared_.empty()) shared_.erase(entry->first);
  texts_.erase(entry->first);
  entries_.erase(entry);
}

bool Provisioner::Forgettable(const Entry& entry, uint64_t list_stamp) {
  // A list asked for after the account stopped being a member did not hold
  // it: nothing older can bring it back, so its stamps need not be kept.
  return !entry.member && !Busy(entry) && entry.member_stamp < list_stamp;
}

std::vector<std::string> Provisioner::HeldAccounts() const {
  std::vector<std::string> held;
  std::lock_guard lock(mu_);
  for (const auto& [key, entry] : entries_) {
    for (Slot slot : slots_) {
      if (entry.held[static_cast<size_t>(slot)] != Held::kAbsent) {
        held.push_back(TextOf(key));
        break;
      }
    }
  }
  return held;
}

void Provisioner::Restore(const std::vector<std::string>& hashes) {
  std::lock_guard lock(mu_);
  for (const std::string& hash : hashes) {
    Entry& entry = EntryOf(hash);
    // Stamp 0: whatever the service says since wins.
    SetMember(entry, true, 0);
    entry.listed = generation_;
  }
}

bool Provisioner::Busy(const Entry& entry) {
  return entry.queued || entry.running;
}

bool Provisioner::Settled(const core::Key& key, const Entry& entry) const {
  const bool wanted = Wanted(entry);
  for (Slot slot : slots_) {
    const Held held = entry.held[static_cast<size_t>(slot)];
    if (!wanted) {
      if (held != Held::kAbsent) return false;
      continue;
    }
    if (entry.data && !GetsUser(key, entry, slot)) {
      if (held == Held::kPresent || held == Held::kFailed) return false;
      continue;
    }
    if (held != Held::kPresent) return false;
    const uint64_t data = entry.held_data[static_cast<size_t>(slot)];
    if (entry.data && data != 0 && data != DataOf(slot, *entry.data)) {
      return false;
    }
  }
  return true;
}

void Provisioner::Schedule(const core::Key& key, Entry& entry, Origin origin,
                           bool force) {
  entry.origin = static_cast<uint8_t>(origin);
  entry.force = entry.force || force;
  Note(key, entry);
  if (origin == Origin::kEvent && !entry.event &&
      (Busy(entry) || force || !Settled(key, entry))) {
    entry.event = true;
    ++events_;
  }
  if (Busy(entry)) return;  // its end looks at the entry again
  if (!entry.force && Settled(key, entry)) {
    if (entry.load) {
      entry.load = false;
      --loading_;
    }
    entry.data.reset();
    return;
  }
  entry.queued = true;
  ++busy_;
  lanes_[entry.shard].waiting.push_back(key);
}

uint64_t Provisioner::DataOf(Slot slot, const Data& data) {
  return core::SlotData(slot, data.uuid(), data.password(), data.port());
}

void Provisioner::Release(Entry& entry) {
  if (!Busy(entry)) entry.data.reset();
}

std::vector<size_t> Provisioner::PendingLanes() const {
  std::vector<size_t> lanes;
  for (size_t i = 0; i < lanes_.size(); ++i) {
    if (!lanes_[i].waiting.empty()) lanes.push_back(i);
  }
  return lanes;
}

void Provisioner::WaitForRoom(size_t limit) {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this, limit]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return events_ < limit;
  });
}

void Provisioner::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(
      lock, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return busy_ == 0; });
}

bool Provisioner::Idle() const {
  std::lock_guard lock(mu_);
  return busy_ == 0;
}

size_t Provisioner::SharedPorts() const {
  std::lock_guard lock(mu_);
  return shared_.size();
}

size_t Provisioner::Accounts() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace api
