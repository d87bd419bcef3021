#include <memory>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "api/agent.h"
#include "api/errors.h"
#include "api/ticker.h"
#include "cache/client/outcome.h"
#include "config/duration.h"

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
  // Held by the tick's work: the tick ends when the last account's does.
  std::shared_ptr<void> tick = telemetry_->TickStarted();
  auto list = cache_->GetAccounts();
  if (!list.ok()) {
    logger_->Error("failed to get accounts",
                   {{"error", ErrorText(list.status())}});
  } else {
    for (const auto& dropped : ledger_.SweepAccounts(list->accounts())) {
      logger_->Error("dropped unreported traffic",
                     {{"id", dropped.key},
                      {"bytes", absl::StrFormat("%.0f", dropped.bytes)}});
      telemetry_->UsageDropped(telemetry::Source::kCore, dropped.bytes);
    }
    // Accounts whose work of an earlier tick is still under way are left
    // to it: work never piles up behind a hanging service or core.
    const size_t listed = list->accounts_size();
    std::vector<proto::Account> claimed =
        ledger_.Claim(list->mutable_accounts());
    telemetry_->AccountsListed(listed, listed - claimed.size());
    if (MetersByCore()) {
      MeterByCore(std::move(claimed), tick);
    } else {
      RunBatch(std::move(claimed),
               [this, tick](const proto::Account& account, Batch::Done done) {
                 setMetrics(account, std::move(done));
               });
    }
  }
  // Once the accounts' work is started: reading the status file never holds
  // up the metering of the cores.
  ReportSessions();
  // Right after the OpenVPN reports, so the kept readings match what was
  // reported, whether or not the account list came.
  SaveState();
}

void Agent::ReportSessions() {
  absl::flat_hash_set<std::string> read;
  auto usage = openvpn_->GetStats();
  telemetry_->StatusRead(usage.ok(), usage.ok() ? usage->size() : 0);
  if (!usage.ok()) {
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
    telemetry_->UsageDropped(telemetry::Source::kOpenVPN, dropped.bytes);
  }
}

void Agent::ReportSession(const std::string& name, double bytes) {
  double total = bytes + ledger_.UserPending(name);
  auto state = cache_->SetUsage("", name, Usage(total));
  telemetry_->UsageReported(telemetry::Source::kOpenVPN, state.status(), total);
  if (!state.ok()) {
    logger_->Error("failed to update traffic",
                   {{"error", ErrorText(state.status())}, {"username", name}});
    if (client::OutcomeUnknown(state.status())) {
      logger_->Error(
          "usage report outcome unknown",
          {{"username", name}, {"bytes", absl::StrFormat("%.0f", total)}});
      ledger_.UserOutcomeUnknown(name, total);
    } else {
      ledger_.UserFailed(name, total);
    }
    return;
  }
  ledger_.UserReported(name);
}

void Agent::setMetrics(const proto::Account& account,
                       std::function<void()> done) {
  // Ends the account's work: a later tick may take it again.
  auto finish = [this, hash = account.hash(), done = std::move(done)] {
    ledger_.Release(hash);
    done();
  };
  if (!core_) return Report(account, 0, std::move(finish));
  core_->GetStatsAsync(
      account.hash(),
      [this, &account, finish = std::move(finish)](int64_t bytes) mutable {
        Report(account, bytes, std::move(finish));
      });
}

void Agent::Report(const proto::Account& account, int64_t bytes,
                   std::function<void()> done) {
  const std::string& hash = account.hash();
  int64_t total = bytes + ledger_.AccountPending(hash);
  cache_->SetUsageAsync(
      hash, "", Usage(static_cast<double>(total)),
      [this, &account, total, done = std::move(done)](
          absl::StatusOr<proto::AccountState> state) mutable {
        telemetry_->UsageReported(telemetry::Source::kCore, state.status(),
                                  static_cast<double>(total));
        const std::string& hash = account.hash();
        if (!state.ok()) {
          logger_->Error("failed to update traffic",
                         {{"error", ErrorText(state.status())}, {"id", hash}});
          if (client::OutcomeUnknown(state.status())) {
            // Sent again, these bytes could be billed twice.
            logger_->Error("usage report outcome unknown",
                           {{"id", hash}, {"bytes", absl::StrCat(total)}});
            ledger_.AccountOutcomeUnknown(hash, total);
          } else {
            ledger_.AccountFailed(hash, total);
          }
          // No answer, so nothing to enforce: the account stays as it is.
          return done();
        }
        ledger_.AccountReported(hash);
        Enforce(account, state->allowed(), std::move(done));
      });
}

void Agent::Enforce(const proto::Account& account, bool allowed,
                    std::function<void()> done) {
  if (!core_) return done();
  // With metrics.resync, what the record knows is not asked for again.
  if (allowed) {
    if (Holds(account.hash(), Provisioned::State::kPresent)) return done();
    return AddTracked(
        account, [this, done = std::move(done)](absl::Status status) {
          telemetry_->Enforced(telemetry::Action::kAdd, status.ok());
          done();
        });
  }
  if (Holds(account.hash(), Provisioned::State::kAbsent)) return done();
  RemoveTracked(account.hash(), [this, hash = account.hash(),
                                 done = std::move(done)](absl::Status status) {
    telemetry_->Enforced(telemetry::Action::kRemove, status.ok());
    if (!status.ok()) {
      logger_->Error("failed to remove account",
                     {{"error", ErrorText(status)}, {"id", hash}});
    } else {
      logger_->Debug("user removed", {{"id", hash}});
    }
    done();
  });
}

}  // namespace api
