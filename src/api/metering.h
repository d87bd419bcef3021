// The metering: every interval, the traffic of the OpenVPN sessions and of
// the accounts on the cores is read and reported to the cache service, and
// each account's answer goes to the provisioner, which adds or removes its
// users. What could not be reported waits in the ledger for the user's next
// report, and, with metrics.stateFile, survives a restart.
//
// Per-account work (each account's reading, report and answer) is a chain of
// asynchronous requests driven by their answers, a bounded number per core
// at a time (see batch.h): no thread waits on a core or on the cache
// service. An account whose chain of an earlier tick still runs is left to
// it, so work never piles up behind a hanging service or core.
//
// Thread-safety: Run is the loop, on a thread of its own; Stop, WaitIdle and
// FinalReading may be called from any thread.
#ifndef TARN_API_METERING_H_
#define TARN_API_METERING_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"
#include "api/batch.h"
#include "api/core/core.h"
#include "api/counts.h"
#include "api/in_order.h"
#include "api/ledger.h"
#include "api/list_fetch.h"
#include "api/logins.h"
#include "api/openvpn/api.h"
#include "api/provisioner.h"
#include "api/uptime.h"
#include "cache/client/client.h"
#include "config/config.h"
#include "logger/logger.h"
#include "memory/trim.h"
#include "state/database.h"
#include "state/state.h"
#include "telemetry/telemetry.h"

namespace api {

class Metering {
 public:
  struct Links {
    client::Client* cache = nullptr;
    core::Core* core = nullptr;                // null: no core driver
    openvpn::API* openvpn = nullptr;
    Provisioner* provisioner = nullptr;        // null when core is null
    telemetry::Telemetry* telemetry = nullptr;
    LoginList* logins = nullptr;  // told of every successful list
  };
  struct Options {
    // Accounts of one core whose work is under way at once (each holds at
    // most one request to its core or one usage report).
    size_t chains_per_core = 128;
    Ledger::Clock ledger_clock;  // test hook; the steady clock when empty
  };

  // Every link must outlive the metering. Loads metrics.stateFile.
  Metering(const config::Config& config, std::shared_ptr<logger::Logger> logger,
           Links links, Options options);
  ~Metering();  // waits for the work under way

  // The loop: parses metrics.updateInterval (a fatal line when it cannot),
  // then ticks on its grid until Stop.
  void Run();
  void Stop();
  // An orderly stop: no tick starts, the work under way gets up to `grace`
  // to end (its reports answered, or carried), and the state file is
  // committed with what is left; its error (naming the file) when that
  // last commit fails.
  absl::Status Shutdown(std::chrono::milliseconds grace);
  // The links are about to close: reports refused from now on for that
  // reason are carried as pending without a line each. Closed then sums
  // them in one line once the work has ended (up to `grace`) and commits
  // again; its error, naming the file, when that last commit fails.
  void Closing();
  absl::Status Closed(std::chrono::milliseconds grace);
  // One tick: Run's, on its grid; tests may run one themselves.
  void Tick();
  // The start-up load's list, asked for at `stamp`: the ticks' last good
  // list until one of theirs comes. Before Run.
  void Loaded(client::AccountList list, uint64_t stamp);

  // Waits until no per-account work is waiting or under way; whether none
  // is now.
  void WaitIdle();
  bool Idle();

  // Reads the counters of an account whose users were just removed and
  // reports what they hold, like any report; after the account's chain in
  // flight, if one runs.
  void FinalReading(const std::string& hash);

  // Bytes waiting for a report, and dropped for an unknown outcome.
  telemetry::Pending PendingBytes() const;
  Ledger::Unknown UnknownOutcomeBytes() const {
    return ledger_.UnknownOutcomeBytes();
  }
  // The state database's commits since start (zero without one).
  state::Database::Counts StateCommits() const;

 private:
  using List = std::shared_ptr<const client::AccountList>;
  // The tick's list and its stamp: the one fetched now, or the last good
  // one when the service has not answered in time. False: none to meter.
  bool TickList(std::chrono::steady_clock::time_point started, List* accounts,
                uint64_t* stamp);
  void ReportSessions();
  // Reports `total` bytes (taken by the ledger as sent) of a common name.
  void ReportSession(const std::string& name, double total);
  double Usage(double bytes) const;
  // Sleeps until `when`; false once Stop has run.
  bool SleepUntil(std::chrono::steady_clock::time_point when);

  // One account's chain: read its traffic, report it, hand the answer on.
  void MeterAccount(const proto::Account& account, uint64_t list_stamp,
                    Batch::Done done);
  // Reports `bytes` (and what the ledger holds for the account); `done`
  // gets the answer and the stamp the report was sent under.
  using Answer =
      std::function<void(absl::StatusOr<proto::AccountState>, uint64_t)>;
  void Report(const std::string& hash, int64_t bytes, Answer done);
  // Sends a report of `total` bytes, which the ledger holds as sent.
  void Send(const std::string& hash, int64_t total, Answer done);
  // Sends it once the ledger's move to sent is committed: its bytes
  // included pending ones that the database holds, which a restart would
  // otherwise send again. Reports that arrive while a commit runs wait for
  // the next, which takes them all (one commit per window of reports); a
  // failed commit holds them back, their bytes pending again.
  void SendCommitted(const std::string& hash, int64_t total, Answer done);
  struct Waiting {
    std::string hash;
    int64_t total;
    Answer done;
  };
  // Whether a report sent after Closing failed for the closing (counted,
  // not logged).
  bool CutByStop(const absl::Status& status, double bytes);
  std::atomic<bool> closing_{false};
  std::mutex cut_mu_;
  uint64_t cut_reports_ ABSL_GUARDED_BY(cut_mu_) = 0;
  double cut_bytes_ ABSL_GUARDED_BY(cut_mu_) = 0;
  std::mutex window_mu_;
  std::vector<Waiting> window_ ABSL_GUARDED_BY(window_mu_);
  bool committing_ ABSL_GUARDED_BY(window_mu_) = false;
  // The answer of a tick's report goes to the provisioner.
  void Answered(const proto::Account& account, uint64_t list_stamp,
                const absl::StatusOr<proto::AccountState>& state,
                uint64_t stamp);
  // Runs `operation` for the accounts of `list` at `indices`, counted for
  // WaitIdle.
  void RunBatch(Batch::List list, const std::vector<uint32_t>& indices,
                Batch::Operation operation);
  void ChainStarted(size_t n = 1);
  void ChainEnded(size_t n = 1);
  // The bytes a core read for `hash`, 0 for a negative count (logged once).
  int64_t Counted(const std::string& hash, int64_t bytes);
  std::atomic<bool> negative_logged_{false};
  // Reads and reports an account claimed for its final reading.
  void ReadFinal(const std::string& hash);
  // Batched: the final readings that core `shard`'s reading of `ticket`
  // holds (every query sent after their removal ended).
  std::vector<std::string> TakeFinals(size_t shard, uint64_t ticket);
  size_t ShardOf(const std::string& hash) const;
  // Ends an account's chain; starts its final reading if one waits.
  void Release(const std::string& hash);

  // Metering by core (metering_core.cc), when metrics.batchStats or
  // metrics.resync is set: each core is asked once per tick for its users'
  // traffic and/or its uptime, then its accounts are metered from the
  // answers.
  bool MetersByCore() const;
  void MeterByCore(Batch::List list, const std::vector<uint32_t>& claimed,
                   uint64_t list_stamp, std::shared_ptr<void> tick);
  // `in_pieces`: the core's traffic is asked for in pieces (see
  // core::TrafficQuery).
  void MeterCore(size_t shard, Batch::List list, std::vector<uint32_t> indices,
                 uint64_t list_stamp, bool in_pieces,
                 std::shared_ptr<void> tick);
  // metrics.resync's part of a core's uptime: a restarted core is
  // provisioned again, one that did not answer is forgotten.
  void Resynced(size_t shard, Uptimes::Verdict verdict);
  // Bills one reading of core `shard`: the traffic (by difference, when
  // asked) of the accounts of `list` at `indices` is taken as sent in their
  // reports (with write_ahead_; otherwise each report takes its own), whose
  // bytes are returned in the order of `indices`; the rest waits as
  // pending. Under the state file's lock.
  std::shared_ptr<const std::vector<int64_t>> TakeReading(
      size_t shard, bool by_difference, bool restarted, core::Traffic traffic,
      const client::AccountList& list, const std::vector<uint32_t>& indices);
  // The traffic since core `shard`'s last reading, from its counters now.
  core::Traffic Difference(size_t shard, const core::Traffic& now,
                           bool restarted);

  // The state database (metering_state.cc; both do nothing without one).
  // LoadState runs once, in the constructor: the OpenVPN session readings,
  // the pending traffic, the held accounts and the cores' counters come
  // back; a database it cannot use was moved aside by state::Database, and
  // every live counter is taken as a starting point. SaveState commits what
  // is kept now (only the rows that changed); a failure is logged once per
  // tick ("failed to save state", with the file) and returned: the caller
  // then holds its reports back, their bytes pending.
  void LoadState();
  absl::Status SaveState();
  // Reports sent before a restart and never answered: logged, counted, and
  // never sent again.
  void DropSentBeforeRestart(const state::Opened& opened);
  // Takes the status file's sessions as they are now, billing nothing.
  void TakeSessionsAsStartingPoint();
  // A report whose outcome is unknown, to be kept in the database's
  // `unknown` table with the next commit.
  void KeepUnknown(bool account, const std::string& key, double bytes);
  std::unique_ptr<state::Database> db_;
  absl::Status db_error_;  // why there is no database, when one was asked
  std::mutex unknown_mu_;
  state::Database::Unknowns unknown_ ABSL_GUARDED_BY(unknown_mu_);
  // The tick whose failed commit was logged, so that a tick logs one.
  std::atomic<uint64_t> tick_{0};
  std::atomic<uint64_t> save_failure_logged_{UINT64_MAX};
  // One writer of the state database at a time; also held while a reading
  // and the reports that bill it are taken, so that no commit holds one
  // without the other.
  std::mutex save_mu_;

  const config::Config& config_;
  const std::shared_ptr<logger::Logger> logger_;
  const Links links_;
  const size_t chains_per_core_;
  // Whether metrics.resync is on: its full passes and the cores' uptimes.
  const std::optional<std::chrono::nanoseconds> resync_;
  Uptimes uptimes_;
  // Batched: each core's readings are billed in the order they were asked.
  InOrder readings_;
  std::chrono::steady_clock::time_point last_pass_;
  // Batched with a state file: counters are read without reset and the
  // difference from the last reading is billed.
  const bool by_difference_;
  // With a state file: a reading's bytes are taken as sent in one step with
  // it (and written ahead), not as each report goes.
  const bool write_ahead_;
  LastCounts counts_;

  Ledger ledger_;
  ListFetch lists_;
  // Set by Run: how long a tick that has a last good list waits for a new
  // one (half the interval, so that it still ends before the next grid
  // point). Unset, or no list yet: until the fetch ends. Like the last good
  // list, only the loop uses it.
  std::optional<std::chrono::nanoseconds> list_wait_;
  List last_list_;
  uint64_t last_list_stamp_ = 0;
  // The end of a burst of chains gives the heap's free memory back.
  const std::shared_ptr<memory::Trimmer> trimmer_;

  std::mutex stop_mu_;
  bool stopped_ ABSL_GUARDED_BY(stop_mu_) = false;
  std::condition_variable stop_requested_;

  std::mutex finals_mu_;
  // By hash: the ticket of the first reading that holds its last traffic.
  absl::flat_hash_map<std::string, uint64_t> finals_ ABSL_GUARDED_BY(finals_mu_);

  std::mutex chains_mu_;
  size_t chains_ ABSL_GUARDED_BY(chains_mu_) = 0;  // accounts not done yet
  size_t saves_ ABSL_GUARDED_BY(chains_mu_) = 0;   // settled-state writes
  std::condition_variable chains_ended_;
  // No chain runs and the settled state is written.
  bool Resting() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(chains_mu_);
};

}  // namespace api

#endif  // TARN_API_METERING_H_
