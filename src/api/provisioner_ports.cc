// The slots a served account gets no user in: a refused addition, a
// Shadowsocks port held by another account of the same core. Who holds a
// port, and the warnings that tell an operator.
//
// A real core binds every own inbound with SO_REUSEPORT, so a second
// inbound on a port does not fail: the kernel spreads new connections over
// both, and about half of each account's connections meet the other's
// password. Hence one port, one account per core, decided here.
#include <source_location>
#include <utility>

#include "absl/strings/str_cat.h"
#include "api/provisioner.h"

namespace api {

using core::Slot;

namespace {

constexpr size_t kOwn = static_cast<size_t>(Slot::kShadowsocks);

bool UsablePort(int64_t port) { return port > 0 && port <= 65535; }

}  // namespace

bool Provisioner::GetsUser(const core::Key& key, const Entry& entry,
                           Slot slot) const {
  const Data& data = *entry.data;
  if (slot == Slot::kShadowsocks && data.port() == 0) return false;
  if (!core_->Refusal(slot, data.uuid(), data.port()).ok()) return false;
  return slot != Slot::kShadowsocks || PortHolder(key, entry) == nullptr;
}

bool Provisioner::Holds(const Claim& claim, int64_t port) const {
  auto it = entries_.find(claim.owner);
  if (it == entries_.end()) return false;
  const Entry& owner = it->second;
  if (Wanted(owner) && owner.data && owner.data->port() == port) return true;
  switch (owner.held[kOwn]) {
    case Held::kAbsent:
      return false;
    case Held::kPresent:
      // Its inbound is this one unless it was made of other data since.
      return owner.held_data[kOwn] == 0 || owner.held_data[kOwn] == claim.data;
    case Held::kFailed:  // the core may keep the tag, and with it the port
    case Held::kUnknown:
      break;
  }
  return true;
}

const core::Key* Provisioner::PortHolder(const core::Key& key,
                                         const Entry& entry) const {
  if (!entry.data || !UsablePort(entry.data->port())) return nullptr;
  auto it = ports_.find(PortKey(entry.shard, entry.data->port()));
  if (it == ports_.end() || it->second.owner == key) return nullptr;
  return Holds(it->second, entry.data->port()) ? &it->second.owner : nullptr;
}

bool Provisioner::ClaimPort(const core::Key& key, const Entry& entry,
                            int64_t port, uint64_t data) {
  auto [it, added] =
      ports_.try_emplace(PortKey(entry.shard, port), Claim{key, data});
  if (added) return true;
  Claim& claim = it->second;
  if (claim.owner != key && Holds(claim, port)) return false;
  claim = Claim{key, data};
  return true;
}

void Provisioner::ClaimListed(const client::AccountList& list, size_t i,
                              const core::Key& key, const Entry& entry) {
  const int64_t port = list.port(i);
  if (!UsablePort(port) || !Wanted(entry) || !Serves(Slot::kShadowsocks)) {
    return;
  }
  auto it = ports_.find(PortKey(entry.shard, port));
  if (it != ports_.end() &&
      (it->second.owner == key || Holds(it->second, port))) {
    return;
  }
  (void)ClaimPort(
      key, entry, port,
      core::SlotData(Slot::kShadowsocks, list.uuid(i), list.password(i), port));
}

bool Provisioner::Sendable(const core::Key& key, const proto::Account& account,
                           const Step& step) {
  if (!step.add || step.slot != Slot::kShadowsocks) return true;
  const int64_t port = account.port();
  // Port 0 sends nothing; the driver refuses the others itself.
  if (!UsablePort(port)) return true;
  Entry& entry = entries_.at(key);
  if (ClaimPort(key, entry, port,
                core::SlotData(Slot::kShadowsocks, account))) {
    return true;
  }
  // Taken since the operation was planned.
  NoteSharedPort(key, entry);
  return false;
}

void Provisioner::Note(const core::Key& key, const Entry& entry) {
  if (!Wanted(entry)) {
    // Not left out of anything: not served at all. Its refusals are kept,
    // so the same data is not told again when it is served again.
    if (!shared_.empty()) shared_.erase(key);
    return;
  }
  if (!entry.data) return;  // nothing new is known
  NoteRefusals(key, entry);
  NoteSharedPort(key, entry);
}

void Provisioner::NoteRefusals(const core::Key& key, const Entry& entry) {
  const Data& data = *entry.data;
  uint64_t digest = 0;
  std::string inbounds;
  std::string errors;
  for (Slot slot : slots_) {
    const absl::Status refusal = core_->Refusal(slot, data.uuid(), data.port());
    if (refusal.ok()) continue;
    // Any change of the data the refusals are about tells them again.
    digest = digest * 0x100000001b3 + DataOf(slot, data);
    absl::StrAppend(&inbounds, inbounds.empty() ? "" : ",",
                    core::SlotName(slot));
    const std::string error(refusal.message());
    if (errors.find(error) == std::string::npos) {
      absl::StrAppend(&errors, errors.empty() ? "" : "; ", error);
    }
  }
  if (inbounds.empty()) {
    if (!refusals_.empty()) refusals_.erase(key);
    return;
  }
  auto [it, added] = refusals_.try_emplace(key, digest);
  if (!added && it->second == digest) return;
  it->second = digest;
  notices_.push_back(Notice{.hash = TextOf(key),
                            .inbounds = std::move(inbounds),
                            .detail = std::move(errors),
                            .port = data.port()});
}

void Provisioner::NoteSharedPort(const core::Key& key, const Entry& entry) {
  const core::Key* holder =
      Serves(Slot::kShadowsocks) ? PortHolder(key, entry) : nullptr;
  if (holder == nullptr) {
    if (!shared_.empty()) shared_.erase(key);
    return;
  }
  const int64_t port = entry.data->port();
  const Shared now{PortKey(entry.shard, port), *holder};
  auto [it, added] = shared_.try_emplace(key, now);
  if (!added && it->second == now) return;
  it->second = now;
  notices_.push_back(Notice{.hash = TextOf(key),
                            .inbounds = {},
                            .detail = TextOf(*holder),
                            .port = port});
}

void Provisioner::Flush() {
  std::vector<Notice> notices;
  {
    std::lock_guard lock(mu_);
    if (notices_.empty()) return;
    notices.swap(notices_);
  }
  const auto here = std::source_location::current();
  for (const Notice& notice : notices) {
    if (!notice.inbounds.empty()) {
      logger_->Log(logger::Level::kWarn, "account data refused",
                   {{"id", notice.hash},
                    {"inbound", notice.inbounds},
                    {"error", notice.detail}},
                   here);
    } else {
      // Both accounts by hash and the port: never a password.
      logger_->Log(logger::Level::kWarn,
                   "shadowsocks port held by another account",
                   {{"id", notice.hash},
                    {"holder", notice.detail},
                    {"port", absl::StrCat(notice.port)}},
                   here);
    }
  }
}

}  // namespace api
