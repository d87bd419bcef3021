#include "agent_run.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "absl/strings/str_cat.h"
#include "process/proc.h"
#include "runner.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using coresim::Method;

// Polls `done` every millisecond until it holds (true), the deadline passes
// or the agent has ended (false).
bool WaitFor(const std::function<bool()>& done, Clock::time_point deadline,
             process::Child& tarn) {
  for (int i = 0;; ++i) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    if (i % 100 == 0 && !tarn.Running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Everything one measurement touches.
struct Rig {
  const std::vector<Account>& accounts;
  devcache::Server& cache;
  Cores cores;
  std::optional<process::Child> tarn;  // the agent, once spawned
};

// CPU time and peak memory of the agent so far; zero once it has ended.
Usage ReadUsage(const process::Child& tarn) {
  Usage usage;
  usage.cpu_seconds = process::CpuSeconds(tarn.pid()).value_or(0);
  const long peak_kib = process::MemoryKiB(tarn.pid(), "VmHWM:");
  if (peak_kib >= 0) usage.peak_rss_mib = peak_kib / 1024.0;
  return usage;
}

// From the spawn to every user present; `first` gets the moment of the
// first provisioning request, just after the agent's start-up fetch.
absl::StatusOr<double> TimeLoad(Rig& rig, const std::vector<std::string>& argv,
                                const std::string& log,
                                Clock::time_point* first) {
  const uint64_t adds = AddRequests(rig.accounts);
  const Clock::time_point start = Clock::now();
  const std::vector<std::string> args(argv.begin() + 1, argv.end());
  process::Options options;
  options.output_file = log;
  rig.tarn.emplace(argv[0], args, options);
  if (!rig.tarn->status().ok()) return rig.tarn->status();
  // Five minutes, or 0.6 ms per account on a node of more than 500,000.
  const Clock::time_point deadline =
      start + std::max<Clock::duration>(
                  std::chrono::minutes(5),
                  std::chrono::microseconds(600 * rig.accounts.size()));
  if (!WaitFor([&] { return Provisioning(rig.cores) > 0; }, deadline,
               *rig.tarn)) {
    return absl::DeadlineExceededError("the agent added no account; see " +
                                       log);
  }
  *first = Clock::now();
  // From now on every account fetch (the ticks') waits for our release.
  rig.cache.SetFault("GetAccounts", devcache::Fault::Hang());
  bool added = WaitFor([&] { return Provisioning(rig.cores) >= adds; },
                       deadline, *rig.tarn);
  double seconds = SecondsSince(start);
  if (!added || !AllPresent(rig.cores, rig.accounts)) {
    return absl::InternalError(
        absl::StrCat("load incomplete: ", Provisioning(rig.cores), " of ", adds,
                     " requests; see ", log));
  }
  return seconds;
}

// Releases the held fetch of one tick at `due` and times the tick.
absl::StatusOr<double> TimeTick(Rig& rig, Clock::time_point due, bool batch) {
  const uint64_t n = rig.accounts.size();
  const uint64_t cores = rig.cores.size();
  // What a tick reads: per account two GetStats, or per core one QueryStats.
  const Method read = batch ? Method::kQueryStats : Method::kGetStats;
  const uint64_t reads_per_tick = batch ? cores : 2 * n;
  const uint64_t adds_per_tick = batch ? 0 : AddRequests(rig.accounts);
  const uint64_t uptimes = Count(rig.cores, Method::kGetSysStats);
  const uint64_t stats = Count(rig.cores, read);
  const uint64_t adds = Provisioning(rig.cores);
  const uint64_t reports = rig.cache.ReportCount();
  std::this_thread::sleep_until(due);
  // Released too early (the fetch had not come yet), nothing moves: the
  // fetch is then held by the time of the next try.
  const auto settle =
      std::chrono::seconds(10) + std::chrono::microseconds(50 * n);
  for (int attempt = 0; attempt < 5; ++attempt) {
    const Clock::time_point start = Clock::now();
    rig.cache.ReleaseHung();
    if (!WaitFor([&] { return Count(rig.cores, read) > stats; }, start + settle,
                 *rig.tarn)) {
      if (!rig.tarn->Running()) break;
      continue;
    }
    bool done = WaitFor(
        [&] {
          return rig.cache.ReportCount() >= reports + n &&
                 Count(rig.cores, read) >= stats + reads_per_tick &&
                 (!batch ||
                  Count(rig.cores, Method::kGetSysStats) >= uptimes + cores) &&
                 Provisioning(rig.cores) >= adds + adds_per_tick;
        },
        start + std::chrono::minutes(5), *rig.tarn);
    if (!done) break;
    return SecondsSince(start);
  }
  return absl::DeadlineExceededError(
      absl::StrCat("tick incomplete: ", rig.cache.ReportCount() - reports,
                   " of ", n, " reports, ", Provisioning(rig.cores) - adds,
                   " of ", adds_per_tick, " follow-up requests"));
}

// The part of a load that no floor pays: starting the process (loading its
// shared libraries, their static set-up) up to its first work, timed as a
// run of `tarn -h`; the median of five.
absl::StatusOr<double> TimeProcessStart(const std::string& tarn) {
  std::vector<double> runs;
  for (int i = 0; i < 5; ++i) {
    const Clock::time_point start = Clock::now();
    process::Child child(tarn, {"-h"}, process::Options{});
    if (!child.status().ok()) return child.status();
    const int code = child.Wait(std::chrono::seconds(10));
    if (code != 0) {
      return absl::InternalError(absl::StrCat("tarn -h exited with ", code));
    }
    runs.push_back(SecondsSince(start));
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

// The ticks fall due on the agent's grid, one interval apart from the
// start of its metering loop, which comes right after the start-up fetch.
// `counted` gathers the bytes the cores counted per account.
absl::Status TimeTicks(Rig& rig, Clock::time_point first,
                       const AgentSettings& settings, AgentFigures* figures,
                       Bytes* counted) {
  for (int k = 1; k <= settings.ticks; ++k) {
    const Bytes given = GiveTraffic(rig.cores, rig.accounts, k);
    for (size_t i = 0; i < given.size(); ++i) (*counted)[i] += given[i];
    auto due = first + k * settings.interval + std::chrono::milliseconds(300);
    absl::StatusOr<double> tick = TimeTick(rig, due, settings.batch);
    if (!tick.ok()) return tick.status();
    figures->tick_seconds.push_back(*tick);
  }
  return absl::OkStatus();
}

std::vector<std::string> AuthTargets(const std::vector<Account>& accounts) {
  std::vector<std::string> targets;
  for (size_t i = 0; i < accounts.size() && i < 4096; ++i) {
    targets.push_back(absl::StrCat("/auth?username=", accounts[i].username,
                                   "&password=", accounts[i].password));
  }
  return targets;
}

// Compares what the service received with what the cores counted, once
// every account matches or the agent has had an interval and a little more
// to send its last reports (the next fetch stays held, so no tick follows).
BytesCheck CheckBytes(Rig& rig, const std::vector<double>& before,
                      const Bytes& counted, std::chrono::seconds interval) {
  const Clock::time_point deadline =
      Clock::now() + interval + std::chrono::seconds(2);
  for (;;) {
    BytesCheck check = CompareBytes(rig.cache, rig.accounts, before, counted);
    if (check.matched == check.accounts || Clock::now() >= deadline ||
        !rig.tarn->Running()) {
      return check;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

absl::StatusOr<AgentFigures> MeasureAgent(const std::vector<Account>& accounts,
                                          devcache::Server& cache,
                                          const AgentSettings& settings) {
  absl::StatusOr<Cores> cores = StartCores();
  if (!cores.ok()) return cores.status();
  absl::StatusOr<int> port = FreePort();
  if (!port.ok()) return port.status();
  Rig rig{accounts, cache, std::move(*cores), {}};
  absl::StatusOr<std::string> config =
      WriteConfig(settings.dir, cache.target(), rig.cores,
                  absl::StrCat("127.0.0.1:", *port), settings.interval,
                  settings.batch, settings.cache_tls);
  if (!config.ok()) return config.status();
  if (!settings.telemetry.empty()) {
    std::ofstream(*config, std::ios::app)
        << "telemetry:\n  listen: " << settings.telemetry << "\n";
  }

  AgentFigures figures;
  figures.log_path = settings.dir + "/tarn.log";
  absl::StatusOr<double> process_start = TimeProcessStart(settings.tarn);
  if (!process_start.ok()) return process_start.status();
  figures.process_start_seconds = *process_start;
  const std::vector<double> before = ReportedSoFar(cache, accounts);
  Bytes counted(accounts.size());
  Clock::time_point first;
  auto load = TimeLoad(rig, {settings.tarn, "-config", *config},
                       figures.log_path, &first);
  if (!load.ok()) return load.status();
  figures.load_seconds = *load;
  figures.after_load = ReadUsage(*rig.tarn);

  if (absl::Status status = TimeTicks(rig, first, settings, &figures, &counted);
      !status.ok()) {
    return status;
  }
  figures.after_ticks = ReadUsage(*rig.tarn);
  figures.bytes = CheckBytes(rig, before, counted, settings.interval);
  figures.refused_reads = RefusedReads(rig.cores);

  AuthLoad auth{"127.0.0.1", *port, AuthTargets(accounts), settings.connections,
                settings.auth_duration};
  const double bench_cpu = process::OwnCpuSeconds();
  absl::StatusOr<AuthResult> result = RunAuthLoad(auth);
  if (!result.ok()) return result.status();
  figures.auth = std::move(*result);
  figures.auth_bench_cpu_seconds = process::OwnCpuSeconds() - bench_cpu;
  figures.auth_agent_cpu_seconds =
      ReadUsage(*rig.tarn).cpu_seconds - figures.after_ticks.cpu_seconds;

  // Counted before the stop: closing the event stream is logged as an error.
  figures.error_lines = UnexpectedErrors(figures.log_path);
  figures.exit_status = rig.tarn->Stop();
  cache.ClearFaults();
  cache.ReleaseHung();
  return figures;
}

}  // namespace bench
