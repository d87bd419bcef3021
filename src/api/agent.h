// The agent's one implementation. Kept apart from api.h so that tests can
// build it around their own core driver and OpenVPN status file and reach
// the few test hooks below; the process uses it only through api::API.
//
// Ownership: the agent holds the cache client (shared with the container,
// which only keeps it alive), the core driver, the OpenVPN reader and the
// HTTP server. Per-account work (the start-up additions, each tick's
// metering) is a chain of asynchronous requests driven by their answers, a
// bounded number per core at a time (see batch.h): no thread waits on a
// core or on the cache service. The event subscription runs on a thread of
// its own; each event's work is asynchronous too, the events of different
// accounts side by side (see event_gate.h).
//
// Thread-safety: Listen, LoadAccounts, ReceiveEvents and Close are called
// once each, from the start and stop hooks; UpdateMetrics on a thread of its
// own. Everything else the agent runs may overlap with all of them.
#ifndef TARN_API_AGENT_H_
#define TARN_API_AGENT_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "api/api.h"
#include "api/batch.h"
#include "api/core/core.h"
#include "api/event_gate.h"
#include "api/ledger.h"
#include "api/openvpn/api.h"
#include "api/provisioned.h"
#include "http/server.h"
#include "memory/trim.h"

namespace api {

class Agent final : public API {
 public:
  struct Options {
    // Accounts of one core whose work is under way at once (each holds at
    // most one request to its core or one usage report).
    size_t chains_per_core = 128;
    // Test hook: the clock of the pending-traffic ledger.
    Ledger::Clock ledger_clock;
  };

  // core may be null: every step that reaches a core is then skipped.
  Agent(Params params, std::unique_ptr<core::Core> core,
        std::unique_ptr<openvpn::API> openvpn, Options options);
  // Ends the metering loop, closes the links if Close has not run, waits
  // for the per-account work to end and joins the subscription thread.
  ~Agent() override;

  void Listen() override;
  void LoadAccounts() override;
  void UpdateMetrics() override;
  void ReceiveEvents() override;
  absl::Status Close() override;

  // The /auth handler. The HTTP server calls it on its one network thread,
  // so it never waits: it starts the cache lookup and answers from the
  // lookup's completion, on a thread of the gRPC library.
  http::Handler Authenticate();

  // Test hooks. The port the HTTP server listens on (0 when not listening);
  // StopMetrics makes UpdateMetrics return; WaitIdle waits until no
  // per-account work is waiting or under way.
  int HttpPort() const;
  // Bytes dropped because their report may have been applied (see
  // cache/client/outcome.h); for telemetry.
  Ledger::Unknown UnknownOutcomeBytes() const {
    return ledger_.UnknownOutcomeBytes();
  }
  void StopMetrics();
  void WaitIdle();
  // Bytes waiting for a report, for telemetry.
  telemetry::Pending PendingBytes() const;

 private:
  // An event's work; `done` runs when it has ended.
  void activate(const std::string& hash, EventGate::Done done);
  void deactivate(const std::string& hash, EventGate::Done done);
  // One account's metering: read its traffic, report it, add or remove the
  // account by the answer; `done` runs when all of it has ended.
  void setMetrics(const proto::Account& account, std::function<void()> done);
  void Report(const proto::Account& account, int64_t bytes,
              std::function<void()> done);
  void Enforce(const proto::Account& account, bool allowed,
               std::function<void()> done);
  // Runs `operation` for every account, counted for WaitIdle.
  void RunBatch(std::vector<proto::Account> accounts,
                Batch::Operation operation);
  void ChainsEnded(size_t n);
  void Tick();
  void ReportSessions();
  void ReportSession(const std::string& name, double bytes);
  double Usage(double bytes) const;
  // Sleeps until `when`; false once StopMetrics has run.
  bool SleepUntil(std::chrono::steady_clock::time_point when);

  // Metering by core (by_core.cc), when metrics.batchStats or
  // metrics.resync is set: each core is asked once per tick for its users'
  // traffic and/or its uptime, then its accounts are metered from the
  // answers. Additions and removals go through the provisioning record
  // when metrics.resync is set (provisioned_ not null).
  // The record for metrics.resync; null when it is off or there is no core.
  static std::unique_ptr<Provisioned> NewProvisioned(
      const config::Config& config, const core::Core* core);
  bool MetersByCore() const;
  void MeterByCore(std::vector<proto::Account> claimed,
                   std::shared_ptr<void> tick);
  // `tick` is held until the accounts' work ends (the tick's duration).
  void MeterCore(size_t shard, std::vector<proto::Account> accounts,
                 std::shared_ptr<void> tick);
  void AddTracked(const proto::Account& account, core::StatusFunc done);
  void RemoveTracked(const std::string& hash, core::StatusFunc done);
  // Whether the record knows the user to be in `state` (false without one).
  bool Holds(const std::string& hash, Provisioned::State state) const;

  // The state file (metrics.stateFile; both do nothing without one, see
  // state.cc). LoadState runs once, in the constructor, before any tick:
  // the OpenVPN session readings and the pending traffic come back. A file
  // it cannot use is logged ("failed to load state") and the agent starts
  // empty. SaveState writes both after a tick; a failure is logged ("failed
  // to save state") and the next tick tries again.
  void LoadState();
  void SaveState();

  const std::shared_ptr<client::Client> cache_;
  const config::Config config_;
  const std::shared_ptr<logger::Logger> logger_;
  std::unique_ptr<http::Server> server_;
  const std::unique_ptr<openvpn::API> openvpn_;
  const std::unique_ptr<core::Core> core_;
  const std::shared_ptr<telemetry::Telemetry> telemetry_;  // never null

  Ledger ledger_;
  // Metering chains, and /auth lookups with their connections, under way:
  // the end of a burst of either gives the heap's free memory back (see
  // memory/trim.h). Counted apart, so that lookups drained after a hanging
  // cache service give memory back even while metering never rests (a tick
  // that outlasts the interval). The /auth side trims on a thread of its
  // own: its last close may come on the network thread. Shared with the
  // completions, which may outlive the agent.
  const std::shared_ptr<memory::Trimmer> chains_trimmer_;
  const std::shared_ptr<memory::Trimmer> lookups_trimmer_;
  const std::unique_ptr<Provisioned> provisioned_;
  std::thread subscriber_;
  // Events of different accounts under way at once (each holds at most one
  // request to its core or to the cache service).
  EventGate events_{32};
  bool closed_ = false;

  std::mutex stop_mu_;
  bool stop_metrics_ ABSL_GUARDED_BY(stop_mu_) = false;
  std::condition_variable stop_requested_;

  const size_t chains_per_core_;
  std::mutex chains_mu_;
  size_t chains_ ABSL_GUARDED_BY(chains_mu_) = 0;  // accounts not done yet
  std::condition_variable chains_ended_;
};

}  // namespace api

#endif  // TARN_API_AGENT_H_
