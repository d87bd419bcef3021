// Cost of counting on the hot paths: each hook the /auth handler, a core
// request, a cache call and a usage report call, against the floor of one
// relaxed atomic increment measured in the same run.
//
// Run: bench_telemetry. Each hook's time per call is printed beside the
// floor; set it against the agent's CPU per /auth answer and per account
// and tick that bench_agent prints (tens to hundreds of microseconds).
#include <atomic>
#include <chrono>
#include <memory>

#include "absl/status/status.h"
#include "benchmark/benchmark.h"
#include "telemetry/telemetry.h"

namespace {

using std::chrono::microseconds;

void BM_FloorAtomicIncrement(benchmark::State& state) {
  static std::atomic<uint64_t> counter{0};
  for (auto _ : state) counter.fetch_add(1, std::memory_order_relaxed);
  benchmark::DoNotOptimize(counter.load());
}
BENCHMARK(BM_FloorAtomicIncrement)->ThreadRange(1, 4);

void BM_AuthAnswered(benchmark::State& state) {
  static telemetry::Telemetry* telemetry = new telemetry::Telemetry();
  for (auto _ : state) {
    telemetry->AuthAnswered(true, absl::StatusCode::kOk, microseconds(300));
  }
}
BENCHMARK(BM_AuthAnswered)->ThreadRange(1, 4);

void BM_CoreRequestEnded(benchmark::State& state) {
  static telemetry::Telemetry* telemetry = new telemetry::Telemetry();
  static std::shared_ptr<xray::Observer> observer =
      telemetry->CoreObservers()(0, "127.0.0.1:10085");
  for (auto _ : state) {
    observer->Ended(xray::Method::kGetStats, absl::StatusCode::kOk,
                    microseconds(120));
  }
}
BENCHMARK(BM_CoreRequestEnded)->ThreadRange(1, 4);

void BM_CacheCallEnded(benchmark::State& state) {
  static telemetry::Telemetry* telemetry = new telemetry::Telemetry();
  static std::shared_ptr<client::Observer> observer =
      telemetry->CacheObserver();
  for (auto _ : state) {
    observer->Ended(client::Method::kSetUsage, absl::StatusCode::kOk);
  }
}
BENCHMARK(BM_CacheCallEnded)->ThreadRange(1, 4);

void BM_UsageReported(benchmark::State& state) {
  static telemetry::Telemetry* telemetry = new telemetry::Telemetry();
  for (auto _ : state) {
    telemetry->UsageReported(telemetry::Source::kCore, absl::OkStatus(), 4096);
  }
}
BENCHMARK(BM_UsageReported)->ThreadRange(1, 4);

}  // namespace

BENCHMARK_MAIN();
