// The agent's side of the state file (metrics.stateFile): what the OpenVPN
// reader, the pending ledger and the provisioner hold, turned into the state module's plain
// records and back.
#include "state/state.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "api/metering.h"
#include "api/errors.h"

namespace api {
namespace {

using std::chrono::system_clock;

// Ages become wall-clock instants in the file, so that the time tarn spent
// stopped counts towards them.
std::vector<state::Pending> ToFile(const std::vector<Ledger::Entry>& entries,
                                   system_clock::time_point now) {
  std::vector<state::Pending> out;
  out.reserve(entries.size());
  for (const Ledger::Entry& e : entries) {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
        (now - e.age).time_since_epoch());
    out.push_back({e.key, e.bytes, since.count()});
  }
  return out;
}

std::vector<Ledger::Entry> FromFile(const std::vector<state::Pending>& entries,
                                    system_clock::time_point now) {
  std::vector<Ledger::Entry> out;
  out.reserve(entries.size());
  for (const state::Pending& p : entries) {
    const system_clock::time_point since{
        std::chrono::milliseconds(p.since_unix_ms)};
    // A clock set back since the save gives no negative age.
    const auto age = std::max(system_clock::duration::zero(), now - since);
    out.push_back({p.key, p.bytes, age});
  }
  return out;
}

}  // namespace

void Metering::LoadState() {
  const std::string& path = config_.Metrics.StateFile;
  if (path.empty()) return;
  absl::StatusOr<state::State> loaded = state::Load(path);
  if (absl::IsNotFound(loaded.status())) return;  // a first start
  if (!loaded.ok()) {
    // Whatever is wrong with the file, metering goes on from nothing, as
    // before the file existed; the file is replaced after the first tick.
    logger_->Error("failed to load state",
                   {{"error", ErrorText(loaded.status())}});
    return;
  }
  std::vector<openvpn::SessionReading> readings;
  readings.reserve(loaded->sessions.size());
  for (const state::Session& s : loaded->sessions) {
    readings.push_back(
        {s.name, {s.since_seconds, s.since_nanos}, {s.sent, s.received}});
  }
  links_.openvpn->Restore(readings);
  DropSentBeforeRestart(*loaded);
  const auto now = system_clock::now();
  Ledger::Entries pending;
  pending.accounts = FromFile(loaded->accounts, now);
  pending.users = FromFile(loaded->users, now);
  ledger_.ImportPending(pending);
  if (links_.provisioner) links_.provisioner->Restore(loaded->held);
  if (by_difference_) counts_.Import(loaded->counters);
  logger_->Info("[metrics] state loaded",
                {{"sessions", absl::StrCat(loaded->sessions.size())},
                 {"pending", absl::StrCat(loaded->accounts.size() +
                                          loaded->users.size())}});
}

void Metering::DropSentBeforeRestart(const state::State& loaded) {
  // Sent before the stop, unanswered: whether the service applied them is
  // unknown, so they are never sent again, and said so as for a report
  // whose answer was lost.
  double account_bytes = 0;
  double user_bytes = 0;
  for (const state::Pending& sent : loaded.sent_accounts) {
    logger_->Error("usage report outcome unknown",
                   {{"id", sent.key},
                    {"bytes", absl::StrCat(BytesOf(sent.bytes))}});
    account_bytes += sent.bytes;
  }
  for (const state::Pending& sent : loaded.sent_users) {
    logger_->Error("usage report outcome unknown",
                   {{"username", sent.key},
                    {"bytes", absl::StrFormat("%.0f", sent.bytes)}});
    user_bytes += sent.bytes;
  }
  ledger_.SentBeforeRestart(account_bytes, user_bytes);
}

void Metering::SaveState() {
  const std::string& path = config_.Metrics.StateFile;
  if (path.empty()) return;
  std::lock_guard lock(save_mu_);
  state::State kept;
  for (openvpn::SessionReading& r : links_.openvpn->Readings()) {
    kept.sessions.push_back({std::move(r.name), r.since.seconds, r.since.nanos,
                             r.counters.TransmitBytes,
                             r.counters.ReceiveBytes});
  }
  const Ledger::Entries pending = ledger_.ExportPending();
  const auto now = system_clock::now();
  kept.accounts = ToFile(pending.accounts, now);
  kept.users = ToFile(pending.users, now);
  kept.sent_accounts = ToFile(pending.sent_accounts, now);
  kept.sent_users = ToFile(pending.sent_users, now);
  if (by_difference_) kept.counters = counts_.Export();
  if (links_.provisioner) kept.held = links_.provisioner->HeldAccounts();
  const absl::Status saved = state::Save(path, kept);
  links_.telemetry->StateSaved(saved.ok());
  if (!saved.ok()) {
    logger_->Error("failed to save state", {{"error", ErrorText(saved)}});
  }
}

}  // namespace api
