// Runs the real tarn binary against the simulated node and measures it: the
// load, three metering ticks, its CPU time and peak memory, and the /auth
// endpoint under load.
//
// Ticks are made observable by holding the agent's account fetch at the
// cache service (a hung GetAccounts) and releasing it on our clock: a tick
// runs from the release to its last follow-up request at the cores, and no
// tick starts before the previous one is done.
#ifndef TARN_BENCH_AGENT_RUN_H_
#define TARN_BENCH_AGENT_RUN_H_

#include <chrono>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "auth_load.h"
#include "checks.h"
#include "devcache/devcache.h"
#include "node.h"
#include "process/child.h"

namespace bench {

struct AgentSettings {
  std::string tarn;  // path of the binary
  std::string dir;   // working directory: config and log
  std::chrono::seconds interval{2};
  int ticks = 3;
  int connections = 64;
  std::chrono::seconds auth_duration{10};
  // metrics.batchStats and metrics.resync: a tick is one QueryStats and one
  // GetSysStats per core and one report per account, with no follow-up
  // requests (every account is known present after the load).
  bool batch = false;
  // Lines of the agent's cache.tls section; empty: a plaintext link.
  std::string cache_tls{};
  // telemetry.listen (host:port), to watch the run from outside; empty:
  // no telemetry listener.
  std::string telemetry{};
};

// CPU time and peak memory of a running process.
struct Usage {
  double cpu_seconds = 0;   // user plus system time
  double peak_rss_mib = 0;  // VmHWM
};

struct AgentFigures {
  double load_seconds = 0;
  double process_start_seconds = 0;  // of the load: see TimeProcessStart
  std::vector<double> tick_seconds;
  Usage after_load;
  Usage after_ticks;  // load plus the ticks
  AuthResult auth;
  // CPU time spent during the /auth run: the agent's, and the benchmark
  // process's (load client and cache service).
  double auth_agent_cpu_seconds = 0;
  double auth_bench_cpu_seconds = 0;
  int exit_status = 0;
  // The checks of the run (see checks.h): usage reported against bytes
  // counted over the ticks, traffic reads the cores refused, and error
  // lines logged besides those of the absent status file.
  BytesCheck bytes;
  Findings refused_reads;
  Findings error_lines;
  std::string log_path;
};

// `cache` holds `accounts` and is left with its faults cleared.
absl::StatusOr<AgentFigures> MeasureAgent(const std::vector<Account>& accounts,
                                          devcache::Server& cache,
                                          const AgentSettings& settings);

}  // namespace bench

#endif  // TARN_BENCH_AGENT_RUN_H_
