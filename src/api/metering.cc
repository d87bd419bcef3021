#include "api/metering.h"

#include <algorithm>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "api/errors.h"
#include "api/ticker.h"
#include "cache/client/outcome.h"
#include "config/validate.h"

namespace api {
namespace {

// metrics.resync's period, when it is on.
std::optional<std::chrono::nanoseconds> ResyncOf(const config::Config& config,
                                                 const core::Core* core) {
  if (core == nullptr) return std::nullopt;
  auto period = config::ResyncPeriod(config);
  if (!period.ok() || period->count() <= 0) return std::nullopt;
  return *period;
}

// Each core's name in the state file: its API address.
std::vector<std::string> CoreNames(const config::Config& config,
                                   const core::Core* core) {
  std::vector<std::string> names;
  if (core == nullptr) return names;
  for (size_t i = 0; i < core->Shards(); ++i) {
    names.push_back(i < config.Endpoints.Core.size()
                        ? config.Endpoints.Core[i]
                        : absl::StrCat("core ", i));
  }
  return names;
}

}  // namespace

Metering::Metering(const config::Config& config,
                   std::shared_ptr<logger::Logger> logger, Links links,
                   Options options)
    : config_(config),
      logger_(std::move(logger)),
      links_(links),
      chains_per_core_(options.chains_per_core),
      resync_(ResyncOf(config, links.core)),
      uptimes_(links.core ? links.core->Shards() : 1),
      readings_(links.core ? links.core->Shards() : 1),
      last_pass_(std::chrono::steady_clock::now()),
      by_difference_(links.core && config.Metrics.BatchStats &&
                     !config.Metrics.StateFile.empty()),
      write_ahead_(!config.Metrics.StateFile.empty()),
      counts_(CoreNames(config, links.core)),
      ledger_(std::move(options.ledger_clock)),
      lists_(links.cache),
      trimmer_(std::make_shared<memory::Trimmer>(memory::Trimmer::Options{})) {
  LoadState();
}

Metering::~Metering() {
  Stop();
  WaitIdle();
}

double Metering::Usage(double bytes) const {
  return bytes * 0.0009765625 * 0.0009765625 * config_.Metrics.TrafficRatio;
}

void Metering::Run() {
  const std::string& text = config_.Metrics.UpdateInterval;
  const auto interval = config::UpdateInterval(config_);
  if (!interval.ok()) {
    logger_->Fatal("failed to parse update duration",
                   {{"error", ErrorText(interval.status())}});
  }
  logger_->Info(absl::StrFormat("[metrics] ready to collect every %s", text));
  list_wait_ = *interval / 2;
  Ticker ticker(std::chrono::steady_clock::now(), *interval);
  while (SleepUntil(ticker.next())) {
    ticker.Took(std::chrono::steady_clock::now());
    Tick();
  }
}

bool Metering::SleepUntil(std::chrono::steady_clock::time_point when) {
  std::unique_lock lock(stop_mu_);
  stop_requested_.wait_until(lock, when, [this] { return stopped_; });
  return !stopped_;
}

void Metering::Stop() {
  {
    std::lock_guard lock(stop_mu_);
    stopped_ = true;
  }
  stop_requested_.notify_all();
}

absl::Status Metering::Shutdown(std::chrono::milliseconds grace) {
  Stop();
  {
    std::unique_lock lock(chains_mu_);
    chains_ended_.wait_for(
        lock, grace,
        [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(chains_mu_) {
          return Resting();
        });
  }
  // Its own tick: a failure is logged even after one of the last tick.
  tick_.fetch_add(1);
  return SaveState();
}

void Metering::Closing() { closing_ = true; }

bool Metering::CutByStop(const absl::Status& status, double bytes) {
  // Refused before it was sent because the links close: surely not
  // applied. A report in flight at the close takes the usual path.
  if (!absl::IsCancelled(status) ||
      client::OutcomeUnknown(status)) {
    return false;
  }
  std::lock_guard lock(cut_mu_);
  ++cut_reports_;
  cut_bytes_ += bytes;
  return true;
}

absl::Status Metering::Closed(std::chrono::milliseconds grace) {
  {
    std::unique_lock lock(chains_mu_);
    chains_ended_.wait_for(
        lock, grace,
        [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(chains_mu_) {
          return Resting();
        });
  }
  {
    std::lock_guard lock(cut_mu_);
    if (cut_reports_ > 0) {
      logger_->Info("[metrics] reports cut by the stop carried as pending",
                    {{"reports", absl::StrCat(cut_reports_)},
                     {"bytes", absl::StrFormat("%.0f", cut_bytes_)}});
    }
  }
  tick_.fetch_add(1);
  return SaveState();
}

void Metering::Tick() {
  // Held by the tick's work: the tick ends when the last account's does.
  std::shared_ptr<void> tick = links_.telemetry->TickStarted();
  tick_.fetch_add(1);
  List accounts;
  uint64_t stamp = 0;
  if (TickList(std::chrono::steady_clock::now(), &accounts, &stamp)) {
    // Accounts whose work of an earlier tick is still under way are left
    // to it: work never piles up behind a hanging service or core.
    std::vector<uint32_t> claimed = ledger_.Claim(accounts.get());
    const size_t listed = accounts->size();
    links_.telemetry->AccountsListed(listed, listed - claimed.size());
    if (MetersByCore()) {
      MeterByCore(accounts, claimed, stamp, tick);
    } else {
      RunBatch(accounts, claimed,
               [this, stamp, tick](const proto::Account& account, uint32_t,
                                   Batch::Done done) {
                 MeterAccount(account, stamp, std::move(done));
               });
    }
  }
  // Once the accounts' work is started: reading the status file never holds
  // up the metering of the cores.
  ReportSessions();
  // Right after the OpenVPN reports, so the kept readings match what was
  // reported, whether or not the account list came. The cores' reports
  // still under way are kept as sent; the end of their work writes the
  // file again.
  (void)SaveState();  // logged; the reports it guards wait as pending
}

void Metering::ReportSessions() {
  absl::flat_hash_set<std::string> read;
  std::vector<std::pair<std::string, double>> reports;
  {
    // One step for the state file: a file written meanwhile would hold the
    // readings just taken without the reports that bill them.
    std::lock_guard lock(save_mu_);
    auto usage = links_.openvpn->GetStats();
    links_.telemetry->StatusRead(usage.ok(), usage.ok() ? usage->size() : 0,
                                 links_.openvpn->Unauthenticated());
    if (!usage.ok()) {
      logger_->Error("failed to get stats",
                     {{"error", ErrorText(usage.status())}});
    } else {
      for (const auto& [name, stats] : *usage) {
        read.insert(name);
        reports.emplace_back(
            name,
            ledger_.UserSend(name, stats.ReceiveBytes + stats.TransmitBytes));
      }
    }
    // Traffic of names that are gone from the file and whose report failed
    // before: try it again, alone.
    for (const auto& name : ledger_.PendingUsers()) {
      if (!read.contains(name)) {
        reports.emplace_back(name, ledger_.UserSend(name, 0));
      }
    }
  }
  // Committed ahead: the readings just taken and the reports about to go.
  // Killed before their answers, a restarted agent neither reads this
  // traffic again nor sends these reports twice. A commit that fails holds
  // them back: the bytes wait as pending, and the database still holds the
  // readings before them, so a restart reads the same traffic again.
  if (!reports.empty() && !SaveState().ok()) {
    for (const auto& [name, total] : reports) ledger_.UserFailed(name);
    reports.clear();
  }
  for (const auto& [name, total] : reports) ReportSession(name, total);
  for (const auto& dropped : ledger_.SweepUsers(read)) {
    logger_->Error("dropped unreported traffic",
                   {{"username", dropped.key},
                    {"bytes", absl::StrFormat("%.0f", dropped.bytes)}});
    links_.telemetry->UsageDropped(telemetry::Source::kOpenVPN, dropped.bytes);
  }
}

void Metering::ReportSession(const std::string& name, double total) {
  const bool after_close = closing_;
  auto state = links_.cache->SetUsage("", name, Usage(total));
  links_.telemetry->UsageReported(telemetry::Source::kOpenVPN, state.status(),
                                  total);
  if (!state.ok() && after_close && CutByStop(state.status(), total)) {
    ledger_.UserFailed(name);
    return;
  }
  if (!state.ok()) {
    logger_->Error("failed to update traffic",
                   {{"error", ErrorText(state.status())}, {"username", name}});
    if (client::OutcomeUnknown(state.status())) {
      logger_->Error(
          "usage report outcome unknown",
          {{"username", name}, {"bytes", absl::StrFormat("%.0f", total)}});
      ledger_.UserOutcomeUnknown(name);
      KeepUnknown(false, name, total);
    } else {
      ledger_.UserFailed(name);
    }
    return;
  }
  ledger_.UserReported(name);
}

void Metering::MeterAccount(const proto::Account& account, uint64_t list_stamp,
                            Batch::Done done) {
  // Ends the account's work: a later tick may take it again.
  auto finish = [this, &account, list_stamp, done = std::move(done)](
                    absl::StatusOr<proto::AccountState> state, uint64_t stamp) {
    Answered(account, list_stamp, state, stamp);
    Release(account.hash());
    done();
  };
  if (!links_.core) return Report(account.hash(), 0, std::move(finish));
  links_.core->GetStatsAsync(
      account.hash(),
      [this, &account, finish = std::move(finish)](int64_t bytes) mutable {
        Report(account.hash(), bytes, std::move(finish));
      });
}

void Metering::Answered(const proto::Account& account, uint64_t list_stamp,
                        const absl::StatusOr<proto::AccountState>& state,
                        uint64_t stamp) {
  // No answer, so nothing to enforce: the account stays as it is.
  if (!state.ok() || !links_.provisioner) return;
  links_.provisioner->Answered(account, state->allowed(), stamp, list_stamp);
}

void Metering::Report(const std::string& hash, int64_t bytes, Answer done) {
  const int64_t fresh = Counted(hash, bytes);
  // Only this account's chain moves its entry: nothing comes between.
  const bool carried = write_ahead_ && ledger_.AccountPending(hash) > 0;
  const int64_t total = ledger_.AccountSend(hash, fresh);
  if (carried) return SendCommitted(hash, total, std::move(done));
  Send(hash, total, std::move(done));
}

void Metering::SendCommitted(const std::string& hash, int64_t total,
                             Answer done) {
  {
    std::lock_guard lock(window_mu_);
    window_.push_back({hash, total, std::move(done)});
    if (committing_) return;  // the commit under way takes it next
    committing_ = true;
  }
  for (;;) {
    std::vector<Waiting> window;
    {
      std::lock_guard lock(window_mu_);
      if (window_.empty()) {
        committing_ = false;
        return;
      }
      window.swap(window_);
    }
    const absl::Status kept = SaveState();
    for (Waiting& waiting : window) {
      if (kept.ok()) {
        Send(waiting.hash, waiting.total, std::move(waiting.done));
        continue;
      }
      ledger_.AccountFailed(waiting.hash);
      waiting.done(kept, 0);
    }
  }
}

void Metering::Send(const std::string& hash, int64_t total, Answer done) {
  // Taken before the report goes: the answer is as new as its question.
  const uint64_t stamp =
      links_.provisioner ? links_.provisioner->Stamp() : 0;
  // Sent once the links close, a report is refused before it leaves.
  const bool after_close = closing_;
  links_.cache->SetUsageAsync(
      hash, "", Usage(static_cast<double>(total)),
      [this, hash, total, stamp, after_close, done = std::move(done)](
          absl::StatusOr<proto::AccountState> state) {
        links_.telemetry->UsageReported(telemetry::Source::kCore,
                                        state.status(),
                                        static_cast<double>(total));
        if (!state.ok() && after_close &&
            CutByStop(state.status(), static_cast<double>(total))) {
          ledger_.AccountFailed(hash);
        } else if (!state.ok()) {
          logger_->Error("failed to update traffic",
                         {{"error", ErrorText(state.status())}, {"id", hash}});
          if (client::OutcomeUnknown(state.status())) {
            // Sent again, these bytes could be billed twice.
            logger_->Error("usage report outcome unknown",
                           {{"id", hash}, {"bytes", absl::StrCat(total)}});
            ledger_.AccountOutcomeUnknown(hash);
            KeepUnknown(true, hash, static_cast<double>(total));
          } else {
            ledger_.AccountFailed(hash);
          }
        } else {
          ledger_.AccountReported(hash);
        }
        done(std::move(state), stamp);
      });
}

int64_t Metering::Counted(const std::string& hash, int64_t bytes) {
  if (bytes >= 0) return bytes;
  // No counter goes down: whatever the core says, nothing is taken back.
  if (!negative_logged_.exchange(true)) {
    logger_->Error("negative traffic counter",
                   {{"id", hash}, {"bytes", absl::StrCat(bytes)}});
  }
  return 0;
}

void Metering::FinalReading(const std::string& hash) {
  if (!links_.core) return;
  if (config_.Metrics.BatchStats) {
    // The core's next traffic query holds the counters; the readings before
    // it are billed first (see InOrder).
    const uint64_t ticket = readings_.Next(ShardOf(hash));
    std::lock_guard lock(finals_mu_);
    finals_.try_emplace(hash, ticket);
    return;
  }
  if (ledger_.ClaimFinal(hash)) ReadFinal(hash);
}

size_t Metering::ShardOf(const std::string& hash) const {
  return links_.core->ShardOf(hash) %
         std::max<size_t>(links_.core->Shards(), 1);
}

std::vector<std::string> Metering::TakeFinals(size_t shard, uint64_t ticket) {
  std::vector<std::string> taken;
  std::lock_guard lock(finals_mu_);
  for (auto it = finals_.begin(); it != finals_.end();) {
    auto current = it++;
    const auto& [hash, first] = *current;
    if (first > ticket || ShardOf(hash) != shard) continue;
    taken.push_back(hash);
    finals_.erase(current);
  }
  return taken;
}

void Metering::ReadFinal(const std::string& hash) {
  ChainStarted();
  // The answer does not matter: the users are gone already.
  auto report = [this, hash](int64_t bytes) {
    Report(hash, bytes,
           [this, hash](absl::StatusOr<proto::AccountState>, uint64_t) {
             Release(hash);
             ChainEnded();
           });
  };
  // Batched, a traffic query has put the counters in the ledger already.
  if (config_.Metrics.BatchStats) return report(0);
  links_.core->GetStatsAsync(hash, std::move(report));
}

void Metering::Release(const std::string& hash) {
  if (ledger_.Release(hash)) ReadFinal(hash);
}

void Metering::RunBatch(Batch::List list, const std::vector<uint32_t>& indices,
                        Batch::Operation operation) {
  if (indices.empty()) return;
  ChainStarted(indices.size());
  Batch::Run(std::move(list), indices, links_.core, chains_per_core_,
             [this, operation = std::move(operation)](
                 const proto::Account& account, uint32_t index,
                 Batch::Done done) {
               operation(account, index, [this, done = std::move(done)] {
                 done();
                 ChainEnded();
               });
             });
}

void Metering::ChainStarted(size_t n) {
  {
    std::lock_guard lock(chains_mu_);
    chains_ += n;
  }
  trimmer_->Started(n);
}

void Metering::ChainEnded(size_t n) {
  // Before the count: once it is zero the metering may go.
  trimmer_->Ended(n);
  {
    std::lock_guard lock(chains_mu_);
    chains_ -= n;
    if (chains_ > 0) return;
    // Counted as work until written, so that no one waiting for the
    // metering to rest sees it before the file does.
    ++saves_;
  }
  // The work has settled: every report answered, or carried.
  (void)SaveState();
  std::lock_guard lock(chains_mu_);
  --saves_;
  if (Resting()) chains_ended_.notify_all();
}

bool Metering::Resting() const { return chains_ == 0 && saves_ == 0; }

void Metering::WaitIdle() {
  std::unique_lock lock(chains_mu_);
  chains_ended_.wait(lock, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(chains_mu_) {
    return Resting();
  });
}

bool Metering::Idle() {
  std::lock_guard lock(chains_mu_);
  return Resting();
}

telemetry::Pending Metering::PendingBytes() const {
  const Ledger::Totals totals = ledger_.PendingTotals();
  return {.core_bytes = totals.account_bytes,
          .openvpn_bytes = totals.user_bytes};
}

}  // namespace api
