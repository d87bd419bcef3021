// The agent's side of the state database (metrics.stateFile): what the
// OpenVPN reader, the pending ledger, the cores' counters and the
// provisioner hold, turned into the state module's plain records and back.
#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "api/errors.h"
#include "api/metering.h"
#include "state/database.h"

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
  state::Opened opened;
  auto db = state::Database::Open(path, system_clock::now(), &opened);
  if (!db.ok()) {
    // Nothing at the path was changed. Without a database no report may
    // go: each commit fails with this error, and the reports wait.
    db_error_ = db.status();
    logger_->Error("failed to load state",
                   {{"file", path}, {"error", ErrorText(db.status())}});
    return;
  }
  db_ = std::move(*db);
  if (!opened.unusable.empty()) {
    logger_->Error("unusable state database moved aside",
                   {{"file", path},
                    {"moved_to", opened.moved_to},
                    {"error", opened.unusable},
                    {"held", opened.held}});
    // What the lost state knew of the live counters is gone: they are
    // taken as they are, so that nothing of their history is billed
    // again. The cores' counters are, at their first reading (LastCounts).
  }
  if (opened.starting_point) TakeSessionsAsStartingPoint();
  if (opened.imported_format > 0) {
    logger_->Info("[metrics] state file imported",
                  {{"file", path},
                   {"format", absl::StrCat(opened.imported_format)},
                   {"kept_as", opened.moved_to}});
  }
  const state::State& loaded = opened.state;
  std::vector<openvpn::SessionReading> readings;
  readings.reserve(loaded.sessions.size());
  for (const state::Session& s : loaded.sessions) {
    readings.push_back(
        {s.name, {s.since_seconds, s.since_nanos}, {s.sent, s.received}});
  }
  links_.openvpn->Restore(readings);
  DropSentBeforeRestart(opened);
  const auto now = system_clock::now();
  Ledger::Entries pending;
  pending.accounts = FromFile(loaded.accounts, now);
  pending.users = FromFile(loaded.users, now);
  ledger_.ImportPending(pending);
  if (links_.provisioner) links_.provisioner->Restore(loaded.held);
  if (by_difference_) counts_.Import(loaded.counters);
  logger_->Info("[metrics] state loaded",
                {{"sessions", absl::StrCat(loaded.sessions.size())},
                 {"pending",
                  absl::StrCat(loaded.accounts.size() + loaded.users.size())}});
}

void Metering::TakeSessionsAsStartingPoint() {
  auto usage = links_.openvpn->GetStats();
  if (!usage.ok()) return;  // read at the first tick, as at a first start
  logger_->Info("[metrics] sessions taken as the starting point",
                {{"sessions", absl::StrCat(links_.openvpn->Size())}});
}

void Metering::DropSentBeforeRestart(const state::Opened& opened) {
  // Sent before the stop, unanswered: whether the service applied them is
  // unknown, so they are never sent again (the database has moved them to
  // its unknown table), and said so as for a report whose answer was lost.
  double account_bytes = 0;
  double user_bytes = 0;
  for (const state::Pending& sent : opened.sent_accounts) {
    logger_->Error(
        "usage report outcome unknown",
        {{"id", sent.key}, {"bytes", absl::StrCat(BytesOf(sent.bytes))}});
    account_bytes += sent.bytes;
  }
  for (const state::Pending& sent : opened.sent_users) {
    logger_->Error("usage report outcome unknown",
                   {{"username", sent.key},
                    {"bytes", absl::StrFormat("%.0f", sent.bytes)}});
    user_bytes += sent.bytes;
  }
  ledger_.SentBeforeRestart(account_bytes, user_bytes);
}

void Metering::KeepUnknown(bool account, const std::string& key, double bytes) {
  if (config_.Metrics.StateFile.empty()) return;
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          system_clock::now().time_since_epoch())
                          .count();
  std::lock_guard lock(unknown_mu_);
  (account ? unknown_.accounts : unknown_.users).push_back({key, bytes, now});
}

absl::Status Metering::SaveState() {
  const std::string& path = config_.Metrics.StateFile;
  if (path.empty()) return absl::OkStatus();
  std::lock_guard lock(save_mu_);
  absl::Status saved = db_error_;
  if (db_) {
    state::State kept;
    for (openvpn::SessionReading& r : links_.openvpn->Readings()) {
      kept.sessions.push_back({std::move(r.name), r.since.seconds,
                               r.since.nanos, r.counters.TransmitBytes,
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
    state::Database::Unknowns unknown;
    {
      std::lock_guard unknown_lock(unknown_mu_);
      std::swap(unknown, unknown_);
    }
    saved = db_->Commit(kept, unknown);
    if (!saved.ok()) {
      // Kept for the next commit: the table records what was logged.
      std::lock_guard unknown_lock(unknown_mu_);
      unknown_.accounts.insert(unknown_.accounts.end(),
                               unknown.accounts.begin(),
                               unknown.accounts.end());
      unknown_.users.insert(unknown_.users.end(), unknown.users.begin(),
                            unknown.users.end());
    }
  }
  links_.telemetry->StateSaved(saved.ok());
  if (!saved.ok()) {
    const uint64_t tick = tick_.load();
    if (save_failure_logged_.exchange(tick) != tick) {
      logger_->Error("failed to save state",
                     {{"file", path}, {"error", ErrorText(saved)}});
    }
  }
  return saved;
}

state::Database::Counts Metering::StateCommits() const {
  return db_ ? db_->counts() : state::Database::Counts{};
}

}  // namespace api
