#include <memory>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_format.h"
#include "api/agent.h"
#include "config/duration.h"
#include "api/errors.h"
#include "api/ticker.h"

namespace api {

double Agent::Usage(double bytes) const {
  return bytes * 0.0009765625 * 0.0009765625 * config_.Metrics.TrafficRatio;
}

void Agent::UpdateMetrics() {
  const std::string& text = config_.Metrics.UpdateInterval;
  auto interval = config::ParseDuration(text);
  if (interval.ok() && interval->count() <= 0) {
    interval = absl::InvalidArgumentError(
        absl::StrFormat("non-positive interval \"%s\"", text));
  }
  if (!interval.ok()) {
    logger_->Fatal("failed to parse update duration",
                   {{"error", ErrorText(interval.status())}});
  }
  logger_->Info(absl::StrFormat("[metrics] ready to collect every %s", text));
  Ticker ticker(std::chrono::steady_clock::now(), *interval);
  while (SleepUntil(ticker.next())) {
    ticker.Took(std::chrono::steady_clock::now());
    Tick();
  }
}

bool Agent::SleepUntil(std::chrono::steady_clock::time_point when) {
  std::unique_lock lock(stop_mu_);
  stop_requested_.wait_until(lock, when, [this] { return stop_metrics_; });
  return !stop_metrics_;
}

void Agent::StopMetrics() {
  {
    std::lock_guard lock(stop_mu_);
    stop_metrics_ = true;
  }
  stop_requested_.notify_all();
}

void Agent::Tick() {
  auto list = cache_->GetAccounts();
  if (!list.ok()) {
    logger_->Error("failed to get accounts",
                   {{"error", ErrorText(list.status())}});
  }
  ReportSessions();
  // Right after the OpenVPN reports, so the kept readings match what was
  // reported, whether or not the account list came.
  SaveState();
  if (!list.ok()) return;
  for (const auto& dropped : ledger_.SweepAccounts(list->accounts())) {
    logger_->Error("dropped unreported traffic",
                   {{"id", dropped.key},
                    {"bytes", absl::StrFormat("%.0f", dropped.bytes)}});
  }
  // Accounts whose task of an earlier tick is still queued or running are
  // left to it: tasks never pile up behind a hanging service.
  auto batch = std::make_shared<std::vector<proto::Account>>(
      ledger_.Claim(list->mutable_accounts()));
  bool queued = work_.ForEach(batch->size(), [this, batch](size_t i) {
    proto::Account& account = (*batch)[i];
    setMetrics(account);
    ledger_.Release(account.hash());
    account = proto::Account();
  });
  if (!queued) {
    for (const auto& account : *batch) ledger_.Release(account.hash());
  }
}

void Agent::ReportSessions() {
  absl::flat_hash_set<std::string> read;
  if (auto usage = openvpn_->GetStats(); !usage.ok()) {
    logger_->Error("failed to get stats",
                   {{"error", ErrorText(usage.status())}});
  } else {
    for (const auto& [name, stats] : *usage) {
      read.insert(name);
      ReportSession(name, stats.ReceiveBytes + stats.TransmitBytes);
    }
  }
  // Traffic of names that are gone from the file and whose report failed
  // before: try it again, alone.
  for (const auto& name : ledger_.PendingUsers()) {
    if (!read.contains(name)) ReportSession(name, 0);
  }
  for (const auto& dropped : ledger_.SweepUsers(read)) {
    logger_->Error("dropped unreported traffic",
                   {{"username", dropped.key},
                    {"bytes", absl::StrFormat("%.0f", dropped.bytes)}});
  }
}

void Agent::ReportSession(const std::string& name, double bytes) {
  double total = bytes + ledger_.UserPending(name);
  auto state = cache_->SetUsage("", name, Usage(total));
  if (!state.ok()) {
    logger_->Error("failed to update traffic",
                   {{"error", ErrorText(state.status())}, {"username", name}});
    ledger_.UserFailed(name, total);
    return;
  }
  ledger_.UserReported(name);
}

void Agent::setMetrics(const proto::Account& account) {
  const std::string& hash = account.hash();
  int64_t bytes = core_ ? core_->GetStats(hash) : 0;
  int64_t total = bytes + ledger_.AccountPending(hash);
  auto state = cache_->SetUsage(hash, "", Usage(static_cast<double>(total)));
  if (!state.ok()) {
    logger_->Error("failed to update traffic",
                   {{"error", ErrorText(state.status())}, {"id", hash}});
    // No answer, so nothing to enforce: the account stays as it is.
    ledger_.AccountFailed(hash, total);
    return;
  }
  ledger_.AccountReported(hash);
  if (!core_) return;
  if (state->allowed()) {
    (void)core_->AddUser(account);
    return;
  }
  if (absl::Status status = core_->RemoveUser(hash); !status.ok()) {
    logger_->Error("failed to remove account",
                   {{"error", ErrorText(status)}, {"id", hash}});
    return;
  }
  logger_->Debug("user removed", {{"id", hash}});
}

}  // namespace api
