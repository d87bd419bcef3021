// Metering by core: one traffic query (metrics.batchStats; in pieces on a
// core of many users) and one uptime request (metrics.resync) per core and
// tick instead of two counter reads per account.
#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "api/errors.h"
#include "api/metering.h"

namespace api {
namespace {

// One core's requests before its accounts are metered; the last answer
// starts them.
struct CoreTick {
  size_t shard = 0;
  uint64_t list_stamp = 0;
  uint64_t ticket = 0;  // of its traffic query, in the core's reading order
  Batch::List list;
  std::vector<uint32_t> accounts;  // indices into `list`, ascending
  std::mutex mu;
  size_t waiting ABSL_GUARDED_BY(mu) = 0;
  core::Reading reading ABSL_GUARDED_BY(mu);
  bool restarted ABSL_GUARDED_BY(mu) = false;  // the core's uptime says so

  // True for the caller that ends the wait.
  bool Answered() {
    std::lock_guard lock(mu);
    return --waiting == 0;
  }
};

// Accounts of one core from which its traffic is asked for in pieces.
constexpr size_t kPiecesFrom = 8192;

bool AllHashes(const client::AccountList& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (!core::IsHashText(list.hash(i))) return false;
  }
  return true;
}

}  // namespace

bool Metering::MetersByCore() const {
  return links_.core && (config_.Metrics.BatchStats || resync_);
}

void Metering::MeterByCore(Batch::List list,
                           const std::vector<uint32_t>& claimed,
                           uint64_t list_stamp, std::shared_ptr<void> tick) {
  if (resync_ && std::chrono::steady_clock::now() - last_pass_ >= *resync_) {
    // A full pass: what changed behind the agent's back is healed.
    last_pass_ = std::chrono::steady_clock::now();
    links_.provisioner->Forget();
  }
  core::Core* core = links_.core;
  std::vector<std::vector<uint32_t>> by_core(
      std::max<size_t>(core->Shards(), 1));
  for (uint32_t i : claimed) {
    by_core[core->ShardOf(std::string(list->hash(i))) % by_core.size()]
        .push_back(i);
  }
  // A core of many users is asked for their traffic in pieces, each answer
  // small. The pieces read only account hashes, so only when every listed
  // account has one.
  std::optional<bool> hashes;
  for (size_t shard = 0; shard < by_core.size(); ++shard) {
    bool in_pieces = false;
    if (config_.Metrics.BatchStats && by_core[shard].size() >= kPiecesFrom) {
      if (!hashes) hashes = AllHashes(*list);
      in_pieces = *hashes;
    }
    MeterCore(shard, list, std::move(by_core[shard]), list_stamp, in_pieces,
              tick);
  }
}

void Metering::MeterCore(size_t shard, Batch::List list,
                         std::vector<uint32_t> accounts, uint64_t list_stamp,
                         bool in_pieces, std::shared_ptr<void> token) {
  auto tick = std::make_shared<CoreTick>();
  tick->shard = shard;
  tick->list_stamp = list_stamp;
  tick->list = std::move(list);
  tick->accounts = std::move(accounts);
  const bool batch = config_.Metrics.BatchStats;
  // Differences need to know of a restart of the core too.
  const bool uptime = resync_ || by_difference_;
  {
    std::lock_guard lock(tick->mu);
    tick->waiting = (batch ? 1 : 0) + (uptime ? 1 : 0);
    // Ticks run one after another: tickets follow the order of the queries.
    if (batch) tick->ticket = readings_.Take(shard);
  }
  // Counted as one chain until the accounts' own chains are started, so
  // that WaitIdle waits for the answers.
  ChainStarted();
  // Bills the traffic query's reading, after those of the queries before.
  auto bill = [this, tick, token] {
    core::Reading reading;
    bool restarted;
    {
      std::lock_guard lock(tick->mu);
      reading = std::move(tick->reading);
      restarted = tick->restarted;
    }
    const bool read = reading.status.ok();
    if (!read) {
      logger_->Error("failed to query stats",
                     {{"error", ErrorText(reading.status)},
                      {"core", absl::StrCat(tick->shard)}});
      // Read without reset, the traffic stays on the counters for the next
      // reading, and a part of them cannot be told from counters that are
      // gone: none of it is billed. With reset, what the pieces before the
      // failure read is billed; what a failed request held may be lost.
      if (by_difference_) reading.traffic.clear();
    }
    std::shared_ptr<const std::vector<int64_t>> totals = TakeReading(
        tick->shard, read && by_difference_, restarted,
        std::move(reading.traffic), *tick->list, tick->accounts);
    // Removed accounts: this reading held their last traffic.
    if (read) {
      for (const std::string& hash : TakeFinals(tick->shard, tick->ticket)) {
        if (ledger_.ClaimFinal(hash)) ReadFinal(hash);
      }
    }
    // The reading and its reports as sent, committed before any report
    // goes. A failed commit holds the reports back: their bytes wait as
    // pending, and the database keeps the counters before this reading,
    // so a restart reads the same traffic again and bills it once.
    if (by_difference_ && !SaveState().ok()) {
      for (uint32_t index : tick->accounts) {
        const std::string hash(tick->list->hash(index));
        ledger_.AccountFailed(hash);
        Release(hash);
      }
      ChainEnded();
      return;
    }
    // The accounts are in list order: an account's index finds its bytes.
    auto bytes_of = [totals, tick](uint32_t index) {
      const std::vector<uint32_t>& accounts = tick->accounts;
      return (*totals)[std::lower_bound(accounts.begin(), accounts.end(),
                                        index) -
                       accounts.begin()];
    };
    RunBatch(tick->list, tick->accounts,
             [this, bytes_of, tick, token](const proto::Account& account,
                                           uint32_t index, Batch::Done done) {
               // Written ahead, the bytes were taken as sent with the
               // reading; otherwise they are now, as each report goes.
               const int64_t bytes = bytes_of(index);
               const int64_t total =
                   write_ahead_ ? bytes
                                : ledger_.AccountSend(account.hash(), bytes);
               Send(account.hash(), total,
                    [this, &account, tick, done = std::move(done)](
                        absl::StatusOr<proto::AccountState> state,
                        uint64_t stamp) {
                      Answered(account, tick->list_stamp, state, stamp);
                      Release(account.hash());
                      done();
                    });
             });
    ChainEnded();
  };
  auto start = [this, tick, batch, token, bill] {
    if (!batch) {
      // Only the uptime was asked: each account reads its own counters.
      RunBatch(tick->list, tick->accounts,
               [this, tick, token](const proto::Account& account, uint32_t,
                                   Batch::Done done) {
                 MeterAccount(account, tick->list_stamp, std::move(done));
               });
      return ChainEnded();
    }
    readings_.Run(tick->shard, tick->ticket, bill);
  };
  if (batch) {
    links_.core->QueryTrafficAsync(
        shard, {.reset = !by_difference_, .in_pieces = in_pieces},
        [tick, start](core::Reading reading) {
          {
            std::lock_guard lock(tick->mu);
            tick->reading = std::move(reading);
          }
          if (tick->Answered()) start();
        });
  }
  if (uptime) {
    links_.core->UptimeAsync(
        shard, [this, tick, start, sent = std::chrono::steady_clock::now()](
                   absl::StatusOr<uint32_t> uptime) {
          if (!uptime.ok()) {
            logger_->Error("failed to get core uptime",
                           {{"error", ErrorText(uptime.status())},
                            {"core", absl::StrCat(tick->shard)}});
          }
          const Uptimes::Verdict verdict = uptimes_.Answer(
              tick->shard, uptime, sent, std::chrono::steady_clock::now());
          if (verdict == Uptimes::Verdict::kRestarted) {
            std::lock_guard lock(tick->mu);
            tick->restarted = true;
          }
          if (resync_) Resynced(tick->shard, verdict);
          if (tick->Answered()) start();
        });
  }
}

void Metering::Resynced(size_t shard, Uptimes::Verdict verdict) {
  switch (verdict) {
    case Uptimes::Verdict::kRestarted:
      links_.provisioner->CoreRestarted(shard);
      break;
    case Uptimes::Verdict::kUnknown:
      links_.provisioner->Forget(shard);
      break;
    case Uptimes::Verdict::kSame:
      break;
  }
}

std::shared_ptr<const std::vector<int64_t>> Metering::TakeReading(
    size_t shard, bool by_difference, bool restarted, core::Traffic traffic,
    const client::AccountList& list, const std::vector<uint32_t>& indices) {
  // One step for the state file: a file written meanwhile would hold the
  // counters just read without the reports that bill them.
  std::lock_guard lock(save_mu_);
  if (by_difference) traffic = Difference(shard, traffic, restarted);
  // Each account takes its own bytes out of the reading. With a state file
  // every report's bytes are taken as sent now and written ahead with the
  // counters just read, so a restart neither reads this traffic again nor
  // sends these reports twice; without one, each report takes them as it
  // goes.
  auto totals = std::make_shared<std::vector<int64_t>>();
  totals->reserve(indices.size());
  for (uint32_t i : indices) {
    const std::string hash(list.hash(i));
    auto own = traffic.extract(core::KeyOf(hash));
    const int64_t bytes = own ? Counted(hash, own.mapped()) : 0;
    totals->push_back(write_ahead_ ? ledger_.AccountSend(hash, bytes)
                                   : bytes);
  }
  // What is left belongs to accounts that are not metered now (not listed,
  // or still busy from an earlier tick) and waits in the ledger for their
  // next report.
  for (const auto& [key, bytes] : traffic) {
    const std::string hash = core::HashText(key);
    ledger_.AccountAdd(hash, Counted(hash, bytes));
  }
  return totals;
}

core::Traffic Metering::Difference(size_t shard, const core::Traffic& now,
                                   bool restarted) {
  if (restarted) counts_.Restarted(shard);
  bool first = false;
  core::Traffic since = counts_.Difference(shard, now, &first);
  if (first) {
    logger_->Info("counters taken as the starting point",
                  {{"core", absl::StrCat(shard)}});
  }
  return since;
}

}  // namespace api
