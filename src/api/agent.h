// The agent's one implementation: the wiring of its parts. Kept apart from
// api.h so that tests can build it around their own core driver and OpenVPN
// status file and reach the few test hooks below; the process uses it only
// through api::API.
//
// Ownership: the agent holds the cache client (shared with the container,
// which only keeps it alive), the core driver, the OpenVPN reader, the HTTP
// server, and its three parts:
// - the provisioner (provisioner.h), the one path to the cores' users, fed
//   by the start-up load, the events and the metering's answers;
// - the metering (metering.h): the ticks, the pending-traffic ledger and the
//   state file;
// - the /auth handler (auth.h).
// The event subscription runs on a thread of its own and only tells the
// provisioner what each event says (activations after a bounded number of
// account lookups at once).
//
// Thread-safety: Listen, LoadAccounts, ReceiveEvents and Close are called
// once each, from the start and stop hooks; UpdateMetrics on a thread of its
// own. Everything else the agent runs may overlap with all of them.
#ifndef TARN_API_AGENT_H_
#define TARN_API_AGENT_H_

#include <memory>
#include <string>
#include <thread>

#include "absl/status/status.h"
#include "api/api.h"
#include "api/bound.h"
#include "api/core/core.h"
#include "api/ledger.h"
#include "api/logins.h"
#include "api/metering.h"
#include "api/openvpn/api.h"
#include "api/provisioner.h"
#include "http/server.h"
#include "memory/trim.h"

namespace api {

class Agent final : public API {
 public:
  struct Options {
    // Accounts of one core whose metering is under way at once (each holds
    // at most one request to its core or one usage report), and operations
    // of the provisioner per core.
    size_t chains_per_core = 128;
    // Test hook: the clock of the pending-traffic ledger.
    Ledger::Clock ledger_clock;
  };

  // core may be null: every step that reaches a core is then skipped.
  Agent(Params params, std::unique_ptr<core::Core> core,
        std::unique_ptr<openvpn::API> openvpn, Options options);
  // Ends the metering loop, closes the links if Close has not run, waits
  // for the work under way and joins the subscription thread.
  ~Agent() override;

  void Listen() override;
  void LoadAccounts() override;
  void UpdateMetrics() override;
  void ReceiveEvents() override;
  absl::Status Close() override;

  // The /auth handler (see auth.h).
  http::Handler Authenticate();

  // Test hooks. The port the HTTP server listens on (0 when not listening);
  // StopMetrics makes UpdateMetrics return; Tick runs one tick; WaitIdle
  // waits until no metering work and no provisioning is waiting or under
  // way.
  int HttpPort() const;
  Ledger::Unknown UnknownOutcomeBytes() const {
    return metering_->UnknownOutcomeBytes();
  }
  void StopMetrics();
  void Tick() { metering_->Tick(); }
  void WaitIdle();
  // Bytes waiting for a report, for telemetry.
  telemetry::Pending PendingBytes() const;
  // The provisioner; null without a core driver.
  Provisioner* provisioner() { return provisioner_.get(); }

 private:
  // What an event says, handed to the provisioner.
  void activate(const std::string& hash);
  void deactivate(const std::string& hash);

  const std::shared_ptr<client::Client> cache_;
  const config::Config config_;
  const std::shared_ptr<logger::Logger> logger_;
  std::unique_ptr<http::Server> server_;
  const std::unique_ptr<openvpn::API> openvpn_;
  const std::unique_ptr<core::Core> core_;
  const std::shared_ptr<telemetry::Telemetry> telemetry_;  // never null
  // /auth lookups with their connections under way: the end of a burst
  // gives the heap's free memory back, on a thread of its own (its last
  // close may come on the network thread). Shared with the completions,
  // which may outlive the agent.
  const std::shared_ptr<memory::Trimmer> lookups_trimmer_;
  // The accounts /auth accepts from the last list, for auth.fallback.
  const std::shared_ptr<LoginList> logins_;
  const std::unique_ptr<Provisioner> provisioner_;  // null without a core
  const std::unique_ptr<Metering> metering_;
  std::thread subscriber_;
  // Account lookups of activations under way at once: beyond, the
  // subscription waits, and the rest of the stream waits at the service.
  Bound lookups_{32};
  // Provisioning operations waiting or under way beyond which the
  // subscription waits before it hands on an event.
  const size_t event_room_;
  bool closed_ = false;
};

}  // namespace api

#endif  // TARN_API_AGENT_H_
