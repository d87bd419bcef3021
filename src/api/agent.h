// The agent's one implementation. Kept apart from api.h so that tests can
// build it around their own core driver and OpenVPN status file and reach
// the few test hooks below; the process uses it only through api::API.
//
// Ownership: the agent holds the cache client (shared with the container,
// which only keeps it alive), the core driver, the OpenVPN reader and the
// HTTP server. Per-account work runs on the agent's own worker pool; the
// event subscription on a thread of its own.
//
// Thread-safety: Listen, LoadAccounts, ReceiveEvents and Close are called
// once each, from the start and stop hooks; UpdateMetrics on a thread of its
// own. Everything else the agent runs may overlap with all of them.
#ifndef TARN_API_AGENT_H_
#define TARN_API_AGENT_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "api/api.h"
#include "api/core/core.h"
#include "api/ledger.h"
#include "api/openvpn/api.h"
#include "api/pool.h"
#include "http/server.h"

namespace api {

class Agent final : public API {
 public:
  struct Options {
    // Per-account work (start-up additions and metering tasks).
    size_t workers = 32;
    // Test hook: the clock of the pending-traffic ledger.
    Ledger::Clock ledger_clock;
  };

  // core may be null: every step that reaches a core is then skipped.
  Agent(Params params, std::unique_ptr<core::Core> core,
        std::unique_ptr<openvpn::API> openvpn, Options options);
  // Ends the metering loop, stops the workers and joins the subscription
  // thread. Closes the links first if Close has not run.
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
  // per-account work is queued or running.
  int HttpPort() const;
  void StopMetrics();
  void WaitIdle();

 private:
  void activate(const std::string& hash);
  void deactivate(const std::string& hash);
  void setMetrics(const proto::Account& account);
  void Tick();
  void ReportSessions();
  void ReportSession(const std::string& name, double bytes);
  double Usage(double bytes) const;
  // Sleeps until `when`; false once StopMetrics has run.
  bool SleepUntil(std::chrono::steady_clock::time_point when);

  const std::shared_ptr<client::Client> cache_;
  const config::Config config_;
  const std::shared_ptr<logger::Logger> logger_;
  std::unique_ptr<http::Server> server_;
  const std::unique_ptr<openvpn::API> openvpn_;
  const std::unique_ptr<core::Core> core_;

  Ledger ledger_;
  std::thread subscriber_;
  bool closed_ = false;

  std::mutex stop_mu_;
  bool stop_metrics_ ABSL_GUARDED_BY(stop_mu_) = false;
  std::condition_variable stop_requested_;

  // Last member: its destructor joins the workers before the rest goes.
  WorkPool work_;
};

}  // namespace api

#endif  // TARN_API_AGENT_H_
