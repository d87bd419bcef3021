// Telemetry: the process's metrics (Prometheus text exposition), liveness
// and readiness, and the listener that serves them (telemetry.listen).
//
// The agent and the links feed it through the calls below and through the
// observers it hands out; none of them sees a Prometheus header. Every
// count is an atomic add on a series looked up when it was first needed
// (or at construction), so the hot paths (the /auth handler, each account's
// metering chain, each core request) pay no lock and no map lookup.
//
// Ownership: shared by the agent, the links' observers and the listener;
// the state behind the metrics lives as long as its last holder.
//
// Thread-safety: every method may be called from any thread at once.
#ifndef TARN_TELEMETRY_TELEMETRY_H_
#define TARN_TELEMETRY_TELEMETRY_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "observer/core.h"
#include "cache/client/observer.h"
#include "http/server.h"
#include "logger/logger.h"

namespace telemetry {

// Where metered traffic comes from.
enum class Source { kCore, kOpenVPN };
// What a metering answer made the agent do to an account.
enum class Action { kAdd, kRemove };
// The type of a cache service event.
enum class Event { kActivate, kDeactivate };

// Bytes read but not yet accepted by the cache service, by source.
struct Pending {
  double core_bytes = 0;
  double openvpn_bytes = 0;
};

class Telemetry {
 public:
  // Opaque: the registry and its series.
  struct State;

  Telemetry();
  ~Telemetry();
  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;

  // --- serving ---
  // The three endpoints: GET /metrics, /healthz, /readyz.
  http::Handler Handler();
  // Starts the listener on `address` (see http::Server::Start for its form
  // and its error text).
  absl::Status Serve(const std::string& address);
  int port() const;  // 0 when not listening
  // The text exposition of every series.
  std::string Scrape() const;
  // The readiness checks: whether all pass, and the body of /readyz.
  bool Ready(std::string* body) const;

  // --- the links ---
  std::shared_ptr<client::Observer> CacheObserver();
  // Gives each core endpoint its observer; endpoints are also readiness
  // checks ("core <target>").
  xray::ObserverFactory CoreObservers();
  // Read at every scrape and readiness check: whether the cache service's
  // event stream is up. May be reset to empty.
  void WatchEventStream(std::function<bool()> up);
  // Read at every scrape: the bytes waiting for a report. May be reset to
  // empty (the agent does so before it goes).
  void WatchPending(std::function<Pending()> pending);
  // Read at every scrape: the accounts left without their Shadowsocks
  // inbound because another account of their core holds its port. May be
  // reset to empty.
  void WatchSharedPorts(std::function<size_t()> accounts);

  // --- the agent ---
  // The /auth listener's bind: ok, or why it failed.
  void AuthListening(const absl::Status& status);
  // The start-up load has finished: every addition has ended; `fetched`
  // says whether the account list came (when it did not, readiness waits
  // for the first tick that fetches it).
  void LoadFinished(bool fetched);
  void EventReceived(Event event);
  // A tick fetched `listed` accounts, `skipped` of them still busy with an
  // earlier tick. Also counts as a good account list.
  void AccountsListed(size_t listed, size_t skipped);
  // A tick has started; it ends when the last copy of the token goes.
  std::shared_ptr<void> TickStarted();
  // A usage report of `bytes` ended with `status` (see cache/client/outcome.h
  // for what a failure means for the bytes).
  void UsageReported(Source source, const absl::Status& status, double bytes);
  // Pending bytes dropped after their user stayed away too long.
  void UsageDropped(Source source, double bytes);
  void Enforced(Action action, bool ok);
  // A write of the state file ended, written or not.
  void StateSaved(bool ok);
  // A reading of the OpenVPN status file: ok with its session count and
  // the rows of clients not authenticated (not billed).
  void StatusRead(bool ok, size_t sessions, size_t unauthenticated = 0);
  // An /auth answer: accepted or not, the lookup's code, and the time from
  // the request to the answer.
  void AuthAnswered(bool accepted, absl::StatusCode lookup,
                    std::chrono::steady_clock::duration elapsed);
  // An /auth answer taken from the last account list (auth.fallback).
  void AuthAnsweredFromList(bool accepted,
                            std::chrono::steady_clock::duration elapsed);

 private:
  const std::shared_ptr<State> state_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace telemetry

#endif  // TARN_TELEMETRY_TELEMETRY_H_
