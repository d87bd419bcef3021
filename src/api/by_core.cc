// Metering by core: one traffic query (metrics.batchStats) and one uptime
// request (metrics.resync) per core and tick instead of two counter reads
// per account, and additions and removals only where the provisioning
// record does not already know the outcome.
#include <memory>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "api/agent.h"
#include "api/errors.h"
#include "config/validate.h"

namespace api {
namespace {

using State = Provisioned::State;

// One core's requests before its accounts are metered; the last answer
// starts them.
struct CoreTick {
  size_t shard = 0;
  std::vector<proto::Account> accounts;
  std::mutex mu;
  size_t waiting ABSL_GUARDED_BY(mu) = 0;
  absl::StatusOr<core::Traffic> traffic ABSL_GUARDED_BY(mu) = core::Traffic();

  // True for the caller that ends the wait.
  bool Answered() {
    std::lock_guard lock(mu);
    return --waiting == 0;
  }
};

}  // namespace

std::unique_ptr<Provisioned> Agent::NewProvisioned(const config::Config& config,
                                                   const core::Core* core) {
  if (core == nullptr) return nullptr;
  auto period = config::ResyncPeriod(config);
  if (!period.ok() || period->count() <= 0) return nullptr;
  return std::make_unique<Provisioned>(core->Shards(), *period);
}

bool Agent::MetersByCore() const {
  return core_ && (config_.Metrics.BatchStats || provisioned_);
}

void Agent::MeterByCore(std::vector<proto::Account> claimed,
                        std::shared_ptr<void> tick) {
  if (provisioned_) provisioned_->StartTick();
  std::vector<std::vector<proto::Account>> by_core(
      std::max<size_t>(core_->Shards(), 1));
  for (auto& account : claimed) {
    by_core[core_->ShardOf(account.hash()) % by_core.size()].push_back(
        std::move(account));
  }
  for (size_t shard = 0; shard < by_core.size(); ++shard) {
    MeterCore(shard, std::move(by_core[shard]), tick);
  }
}

void Agent::MeterCore(size_t shard, std::vector<proto::Account> accounts,
                      std::shared_ptr<void> token) {
  auto tick = std::make_shared<CoreTick>();
  tick->shard = shard;
  tick->accounts = std::move(accounts);
  const bool batch = config_.Metrics.BatchStats;
  {
    std::lock_guard lock(tick->mu);
    tick->waiting = (batch ? 1 : 0) + (provisioned_ ? 1 : 0);
  }
  {
    // Counted as one chain until the accounts' own chains are started, so
    // that WaitIdle (and the destructor) wait for the answers.
    std::lock_guard lock(chains_mu_);
    ++chains_;
  }
  auto start = [this, tick, batch, token] {
    if (!batch) {
      // Only the record is kept: each account reads its own counters.
      RunBatch(std::move(tick->accounts),
               [this, token](const proto::Account& account, Batch::Done done) {
                 setMetrics(account, std::move(done));
               });
      return ChainsEnded(1);
    }
    absl::StatusOr<core::Traffic> traffic;
    {
      std::lock_guard lock(tick->mu);
      traffic = std::move(tick->traffic);
    }
    if (!traffic.ok()) {
      // The counters were not reset: their bytes come with the next query.
      logger_->Error("failed to query stats",
                     {{"error", ErrorText(traffic.status())},
                      {"core", absl::StrCat(tick->shard)}});
      traffic = core::Traffic();
    }
    // Each account takes its own bytes; what is left belongs to accounts
    // that are not metered now (not listed, or still busy from an earlier
    // tick) and waits in the ledger for their next report.
    auto own = std::make_shared<core::Traffic>();
    for (const auto& account : tick->accounts) {
      if (auto node = traffic->extract(account.hash())) {
        own->emplace(account.hash(), node.mapped());
      }
    }
    for (const auto& [hash, bytes] : *traffic) ledger_.AccountAdd(hash, bytes);
    RunBatch(
        std::move(tick->accounts),
        [this, own, token](const proto::Account& account, Batch::Done done) {
          auto it = own->find(account.hash());
          Report(account, it == own->end() ? 0 : it->second,
                 [this, hash = account.hash(), done = std::move(done)] {
                   ledger_.Release(hash);
                   done();
                 });
        });
    ChainsEnded(1);
  };
  if (batch) {
    core_->QueryTrafficAsync(
        shard, [tick, start](absl::StatusOr<core::Traffic> traffic) {
          {
            std::lock_guard lock(tick->mu);
            tick->traffic = std::move(traffic);
          }
          if (tick->Answered()) start();
        });
  }
  if (provisioned_) {
    core_->UptimeAsync(shard, [this, tick, start, sent = provisioned_->Now()](
                                  absl::StatusOr<uint32_t> uptime) {
      if (!uptime.ok()) {
        logger_->Error("failed to get core uptime",
                       {{"error", ErrorText(uptime.status())},
                        {"core", absl::StrCat(tick->shard)}});
      }
      provisioned_->Uptime(tick->shard, uptime, sent);
      if (tick->Answered()) start();
    });
  }
}

void Agent::AddTracked(const proto::Account& account, core::StatusFunc done) {
  if (!provisioned_) return core_->AddUserAsync(account, std::move(done));
  const size_t shard = core_->ShardOf(account.hash());
  provisioned_->Begin(shard, account.hash());
  core_->AddUserAsync(account, [this, shard, hash = account.hash(),
                                done = std::move(done)](absl::Status status) {
    // "Already there" leaves the user known: otherwise a user whose state
    // was lost would be added again, and refused again, at every tick.
    const bool present = status.ok() || core_->AlreadyPresent(status);
    provisioned_->End(shard, hash, present ? State::kPresent : State::kUnknown);
    done(std::move(status));
  });
}

void Agent::RemoveTracked(const std::string& hash, core::StatusFunc done) {
  if (!provisioned_) return core_->RemoveUserAsync(hash, std::move(done));
  const size_t shard = core_->ShardOf(hash);
  provisioned_->Begin(shard, hash);
  core_->RemoveUserAsync(hash, [this, shard, hash,
                                done = std::move(done)](absl::Status status) {
    const bool absent = status.ok() || core_->AlreadyAbsent(status);
    provisioned_->End(shard, hash, absent ? State::kAbsent : State::kUnknown);
    done(std::move(status));
  });
}

bool Agent::Holds(const std::string& hash, State state) const {
  return provisioned_ && provisioned_->Of(core_->ShardOf(hash), hash) == state;
}

}  // namespace api
