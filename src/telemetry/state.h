// The registry and its series, behind Telemetry. Internal to the module.
//
// Series whose labels are known at construction are made then; those keyed
// by a status code are made on first use and kept in a fixed table of
// atomic pointers, so that later counts read one pointer and add.
#ifndef TARN_TELEMETRY_STATE_H_
#define TARN_TELEMETRY_STATE_H_

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "telemetry/telemetry.h"

namespace telemetry {

// gRPC's status codes, 0 (OK) to 16 (UNAUTHENTICATED).
inline constexpr int kCodes = 17;

// Counters of one label set plus a "code" label, made on first use.
class CodeCounters {
 public:
  CodeCounters(prometheus::Family<prometheus::Counter>* family,
               prometheus::Labels labels)
      : family_(family), labels_(std::move(labels)) {}
  void Increment(absl::StatusCode code);

 private:
  prometheus::Family<prometheus::Counter>* const family_;
  const prometheus::Labels labels_;
  std::array<std::atomic<prometheus::Counter*>, kCodes> counters_{};
  std::mutex mu_;  // only while a series is made
};

// What readiness knows of one core endpoint.
struct CoreState {
  std::string target;
  // The last request's code; -1 before the first.
  std::atomic<int> last_code{-1};
  prometheus::Gauge* up = nullptr;
  std::array<std::unique_ptr<CodeCounters>, xray::kMethods> requests;
};

struct Telemetry::State {
  State();

  prometheus::Registry registry;

  // process
  prometheus::Gauge* ready;
  // accounts and events
  prometheus::Gauge* accounts;
  prometheus::Gauge* shared_ports;
  std::array<prometheus::Counter*, 2> events;  // by Event
  // cores
  prometheus::Family<prometheus::Gauge>* core_up;
  prometheus::Family<prometheus::Counter>* core_requests;
  std::array<prometheus::Histogram*, xray::kMethods> core_duration;
  std::mutex cores_mu;
  std::vector<std::shared_ptr<CoreState>> cores ABSL_GUARDED_BY(cores_mu);
  // cache service
  std::array<std::unique_ptr<CodeCounters>, client::kMethods> cache_requests;
  prometheus::Gauge* stream_up;
  prometheus::Counter* reconnects;
  // metering
  prometheus::Counter* ticks;
  prometheus::Histogram* tick_duration;
  prometheus::Counter* skipped;
  prometheus::Gauge* last_tick;
  // usage, by Source
  std::array<std::array<prometheus::Counter*, 2>, 2> reports;  // [src][ok]
  std::array<prometheus::Counter*, 2> reported_bytes;
  std::array<prometheus::Gauge*, 2> pending_bytes;
  std::array<prometheus::Counter*, 2> dropped_bytes;
  std::array<prometheus::Counter*, 2> unknown_outcomes;
  std::array<std::array<prometheus::Counter*, 2>, 2> enforcement;  // [act][ok]
  // the state file
  std::array<prometheus::Counter*, 2> state_saves;  // [ok]
  // OpenVPN
  std::array<prometheus::Counter*, 2> status_reads;  // [ok]
  prometheus::Gauge* sessions;
  prometheus::Gauge* unauthenticated;
  // /auth: accepted, refused, error
  std::array<prometheus::Counter*, 3> auth;
  // /auth answers by source: the service, the last account list
  std::array<prometheus::Counter*, 2> auth_source;
  prometheus::Histogram* auth_duration;

  // readiness
  std::atomic<bool> load_finished{false};
  std::atomic<bool> accounts_fetched{false};
  mutable std::mutex mu;
  bool listener_known ABSL_GUARDED_BY(mu) = false;
  absl::Status listener ABSL_GUARDED_BY(mu);
  std::function<bool()> stream_probe ABSL_GUARDED_BY(mu);
  std::function<Pending()> pending_probe ABSL_GUARDED_BY(mu);
  std::function<size_t()> shared_ports_probe ABSL_GUARDED_BY(mu);
};

}  // namespace telemetry

#endif  // TARN_TELEMETRY_STATE_H_
