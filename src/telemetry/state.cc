/*
 * Registers the metrics in one Prometheus registry and keeps pointers to those that are updated
 * later. Most label combinations are added in the constructor, so their series stand at 0 from the
 * first scrape and an update needs no lookup by label. Series labelled with a status code are the
 * exception: CodeCounters adds each one when its code first occurs. The arrays are indexed by
 * position, so the order in which their elements are listed here is part of the contract with the
 * code that updates them.
 */
#include "telemetry/state.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>

#include <chrono>
#include <string>

#include "absl/status/status.h"

#ifndef TARN_VERSION
// Used when the build defines no version; a definition has to be a string literal, as it becomes a
// label value.
#define TARN_VERSION "unknown"
#endif
#ifndef TARN_REVISION
#define TARN_REVISION "unknown"
#endif

namespace telemetry {
namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;
using prometheus::Histogram;

// Requests to a core or the cache service, and /auth answers: 1 ms to 10 s.
const Histogram::BucketBoundaries kRequestBuckets = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
// Ticks: 100 ms to 10 min (a node of 100,000 accounts takes minutes).
const Histogram::BucketBoundaries kTickBuckets = {
    0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600};

// The position is the index of the per-source arrays below, and Scrape writes pending_bytes by the
// same numbers. Swapping the names would swap the two sources' figures.
constexpr const char* kSources[] = {"core", "openvpn"};

}  // namespace

// Finds the code's counter without a lock once it exists; the mutex is taken only while the slot
// is still null. Codes that have not occurred have no series.
void CodeCounters::Increment(absl::StatusCode code) {
  int index = static_cast<int>(code);
  // A code outside the array is counted as UNKNOWN, which keeps the index in bounds and limits the
  // number of series.
  if (index < 0 || index >= kCodes)
    index = static_cast<int>(absl::StatusCode::kUnknown);
  // Acquire pairs with the release store below: a thread that sees the pointer also sees the
  // finished counter behind it.
  prometheus::Counter* counter =
      counters_[index].load(std::memory_order_acquire);
  if (counter == nullptr) {
    std::lock_guard lock(mu_);
    // Looked up again under the lock, since another thread may have added the counter between the
    // first load and here. Relaxed is enough because the mutex already orders the two.
    counter = counters_[index].load(std::memory_order_relaxed);
    if (counter == nullptr) {
      // A copy, so that labels_ stays without a code for the next counter.
      prometheus::Labels labels = labels_;
      labels["code"] =
          absl::StatusCodeToString(static_cast<absl::StatusCode>(index));
      counter = &family_->Add(labels);
      counters_[index].store(counter, std::memory_order_release);
    }
  }
  // Outside the lock: a Prometheus counter may be incremented from several threads at once.
  counter->Increment();
}

Telemetry::State::State() {
  // The registry owns the families and each family owns its series, so the pointers kept below
  // stay valid as long as the registry lives, although the references here are local.
  auto& r = registry;
  BuildGauge()
      .Name("tarn_build_info")
      .Help("Always 1; the labels say which build runs")
      .Register(r)
      .Add({{"version", TARN_VERSION}, {"revision", TARN_REVISION}})
      .Set(1);
  // The time is taken when this object is built, and the double keeps the fraction: 1500 ms would
  // give 1.5. No pointer is kept, as the value is set once.
  BuildGauge()
      .Name("tarn_start_time_seconds")
      .Help("When the process started, in seconds since the Unix epoch")
      .Register(r)
      .Add({})
      .Set(std::chrono::duration<double>(
               std::chrono::system_clock::now().time_since_epoch())
               .count());
  ready = &BuildGauge()
               .Name("tarn_ready")
               .Help("1 when every readiness check passes (see /readyz)")
               .Register(r)
               .Add({});

  accounts =
      &BuildGauge()
           .Name("tarn_accounts")
           .Help("Accounts in the last list fetched from the cache service")
           .Register(r)
           .Add({});
  // Refreshed by Scrape from its probe, and set to 0 while no probe is set.
  shared_ports = &BuildGauge()
                      .Name("tarn_shadowsocks_port_conflicts")
                      .Help(
                          "Accounts without their Shadowsocks inbound: another "
                          "account of their core holds its port")
                      .Register(r)
                      .Add({});
  auto& events_family = BuildCounter()
                            .Name("tarn_cache_events_total")
                            .Help("Events received from the cache service")
                            .Register(r);
  // Index 0 is activate, 1 is deactivate.
  events = {&events_family.Add({{"type", "activate"}}),
            &events_family.Add({{"type", "deactivate"}})};

  // For core_up and core_requests only the family is kept. Their series carry the core as a label,
  // so none is added here, and a scrape shows neither metric until a core has its own.
  core_up = &BuildGauge()
                 .Name("tarn_core_up")
                 .Help("1 when the core answered its latest request")
                 .Register(r);
  core_requests =
      &BuildCounter()
           .Name("tarn_core_requests_total")
           .Help("Requests to the cores, by core, method and gRPC code")
           .Register(r);
  auto& core_seconds = BuildHistogram()
                           .Name("tarn_core_request_duration_seconds")
                           .Help("Time from sending a core request to its end")
                           .Register(r);
  // Indexed by the method's numeric value, so the enum has to run from 0 to kMethods - 1. The core
  // is not a label here: each method has one histogram for all cores, and its 13 bounds give 14
  // buckets with +Inf, plus a sum and a count, 16 series in all.
  for (int m = 0; m < xray::kMethods; ++m) {
    core_duration[m] = &core_seconds.Add(
        {{"method",
          std::string(xray::MethodName(static_cast<xray::Method>(m)))}},
        kRequestBuckets);
  }

  auto& cache_family =
      BuildCounter()
          .Name("tarn_cache_requests_total")
          .Help("Calls to the cache service, by method and gRPC code")
          .Register(r);
  for (int m = 0; m < client::kMethods; ++m) {
    // The family is passed by address because counters are added to it later, after this
    // constructor has returned.
    cache_requests[m] = std::make_unique<CodeCounters>(
        &cache_family,
        prometheus::Labels{{"method", std::string(client::MethodName(
                                          static_cast<client::Method>(m)))}});
  }
  // Set by Ready, hence on both /readyz and /metrics; between those requests it keeps its last
  // value.
  stream_up = &BuildGauge()
                   .Name("tarn_cache_stream_up")
                   .Help(
                       "1 while the cache service's event stream is open on "
                       "a connected channel")
                   .Register(r)
                   .Add({});
  reconnects = &BuildCounter()
                    .Name("tarn_cache_stream_reconnects_total")
                    .Help("Times the event stream was opened again")
                    .Register(r)
                    .Add({});

  ticks = &BuildCounter()
               .Name("tarn_metering_ticks_total")
               .Help("Metering ticks started")
               .Register(r)
               .Add({});
  // With a last bound of 600 s, a tick of 700 s is counted only in the +Inf bucket and in the sum.
  tick_duration =
      &BuildHistogram()
           .Name("tarn_metering_tick_duration_seconds")
           .Help("Time from a tick's start until all its work ended")
           .Register(r)
           .Add({}, kTickBuckets);
  skipped = &BuildCounter()
                 .Name("tarn_metering_accounts_skipped_total")
                 .Help(
                     "Accounts left out of a tick because the work of an "
                     "earlier tick was still under way")
                 .Register(r)
                 .Add({});
  // A timestamp rather than an age: the age worked out from it keeps growing if ticks stop. It
  // reads 0 until first set.
  last_tick = &BuildGauge()
                   .Name("tarn_metering_last_tick_timestamp_seconds")
                   .Help(
                       "When the last tick started, in seconds since the "
                       "Unix epoch")
                   .Register(r)
                   .Add({});

  auto& reports_family = BuildCounter()
                             .Name("tarn_usage_reports_total")
                             .Help("Usage reports sent, by source and result")
                             .Register(r);
  auto& reported_family = BuildCounter()
                              .Name("tarn_usage_reported_bytes_total")
                              .Help("Bytes accepted by the cache service")
                              .Register(r);
  // A gauge, unlike its neighbours, because the amount falls again once bytes are accepted. Scrape
  // sets it.
  auto& pending_family =
      BuildGauge()
          .Name("tarn_usage_pending_bytes")
          .Help("Bytes read but not yet accepted by the cache service")
          .Register(r);
  auto& dropped_family =
      BuildCounter()
          .Name("tarn_usage_dropped_bytes_total")
          .Help(
              "Bytes never to be reported: a report whose outcome is "
              "unknown, or traffic of a user gone for a day")
          .Register(r);
  auto& unknown_family =
      BuildCounter()
          .Name("tarn_usage_unknown_outcomes_total")
          .Help(
              "Usage reports that failed after they may have reached the "
              "cache service: their bytes are dropped, never sent twice")
          .Register(r);
  // The 2 is the length of kSources, and the arrays need the same size. Each source gets six
  // series, counting both report results.
  for (int s = 0; s < 2; ++s) {
    unknown_outcomes[s] = &unknown_family.Add({{"source", kSources[s]}});
    // Failed comes first, so a success flag can serve as the index: false is 0, true is 1.
    reports[s] = {
        &reports_family.Add({{"source", kSources[s]}, {"result", "failed"}}),
        &reports_family.Add({{"source", kSources[s]}, {"result", "ok"}})};
    reported_bytes[s] = &reported_family.Add({{"source", kSources[s]}});
    pending_bytes[s] = &pending_family.Add({{"source", kSources[s]}});
    dropped_bytes[s] = &dropped_family.Add({{"source", kSources[s]}});
  }
  auto& enforcement_family =
      BuildCounter()
          .Name("tarn_enforcement_actions_total")
          .Help("Accounts added or removed by a usage report's answer")
          .Register(r);
  constexpr const char* kActions[] = {"add", "remove"};
  // The action is the first index and the result the second: enforcement[1][0] counts removals
  // that failed.
  for (int a = 0; a < 2; ++a) {
    enforcement[a] = {
        &enforcement_family.Add(
            {{"action", kActions[a]}, {"result", "failed"}}),
        &enforcement_family.Add({{"action", kActions[a]}, {"result", "ok"}})};
  }

  auto& saves_family =
      BuildCounter()
          .Name("tarn_state_saves_total")
          .Help("Writes of the state file (metrics.stateFile), by result")
          .Register(r);
  // The same failed, ok order as for the reports; status_reads below follows it too.
  state_saves = {&saves_family.Add({{"result", "failed"}}),
                 &saves_family.Add({{"result", "ok"}})};

  auto& reads_family = BuildCounter()
                           .Name("tarn_openvpn_status_reads_total")
                           .Help("Readings of the OpenVPN status file")
                           .Register(r);
  status_reads = {&reads_family.Add({{"result", "failed"}}),
                  &reads_family.Add({{"result", "ok"}})};
  sessions = &BuildGauge()
                  .Name("tarn_openvpn_sessions")
                  .Help("Sessions in the last good reading of the status file")
                  .Register(r)
                  .Add({});
  unauthenticated =
      &BuildGauge()
           .Name("tarn_openvpn_unauthenticated_rows")
           .Help("Rows of clients not authenticated (UNDEF, not billed) in "
                 "the last good reading of the status file")
           .Register(r)
           .Add({});

  auto& auth_family = BuildCounter()
                          .Name("tarn_auth_requests_total")
                          .Help(
                              "/auth answers: accepted, refused, or error "
                              "(the cache service could not be asked)")
                          .Register(r);
  // Here the good outcome comes first: 0 accepted, 1 refused, 2 error. A success flag must not be
  // used as the index.
  auth = {&auth_family.Add({{"result", "accepted"}}),
          &auth_family.Add({{"result", "refused"}}),
          &auth_family.Add({{"result", "error"}})};
  auto& source_family =
      BuildCounter()
          .Name("tarn_auth_answers_total")
          .Help("/auth answers by source: the cache service, or the last "
                "account list while the service cannot be reached "
                "(auth.fallback)")
          .Register(r);
  // Index 0 is the service, 1 the list. The source is a separate metric and not a second label on
  // the results, so the two cannot be combined to see, for instance, refusals by source.
  auth_source = {&source_family.Add({{"source", "service"}}),
                 &source_family.Add({{"source", "list"}})};
  // Shares its bounds with the core requests, so the two distributions can be compared bucket by
  // bucket.
  auth_duration = &BuildHistogram()
                       .Name("tarn_auth_request_duration_seconds")
                       .Help("Time from an /auth request to its answer")
                       .Register(r)
                       .Add({}, kRequestBuckets);
}

}  // namespace telemetry
