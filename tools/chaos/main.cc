// chaos: plays a seeded schedule of account changes, events, traffic and
// faults against the real tarn binary, a development cache service and two
// simulated cores, and checks billing, convergence and liveness at the end.
//
//   chaos [--seed S] [--ticks N | --minutes M] [--mode M] [--tarn PATH]
//         [--interval-ms MS] [--log-dir DIR] [--keep-steps I,J,...]
//         [--print-schedule] [--verbose]
//
// --seed picks the schedule (default 1); with --minutes, runs of --ticks
// ticks each (default 60) follow with seeds S, S+1, ... until M minutes have
// passed. --mode: per-account, per-account-state, batch, batch-state, or
// auto (default: the seed modulo 4, in that order). --tarn defaults to
// $TARN_BINARY.
// --log-dir keeps each start's log there. --keep-steps plays only the
// steps of those numbers (as --print-schedule numbers them): the way to
// reduce a failing schedule. --print-schedule prints the schedule and exits.
// Exit status 1 when an invariant broke (its seed and schedule are printed), 2
// on a usage error or a run that could not be set up.
#include <chrono>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <map>
#include <string>

#include "chaos/checks.h"
#include "chaos/run.h"
#include "chaos/schedule.h"

namespace {

struct Args {
  uint64_t seed = 1;
  int ticks = 60;
  double minutes = 0;
  int mode = -1;
  bool print_schedule = false;
  std::vector<size_t> keep;  // --keep-steps
  bool keep_set = false;
  chaos::Settings settings;
};

int ModeOf(const std::string& name) {
  static const std::map<std::string, int> kModes = {{"auto", -1},
                                                    {"per-account", 0},
                                                    {"per-account-state", 1},
                                                    {"batch", 2},
                                                    {"batch-state", 3}};
  auto it = kModes.find(name);
  return it == kModes.end() ? -2 : it->second;
}

bool Parse(int argc, char** argv, Args* args) {
  const char* env = std::getenv("TARN_BINARY");
  args->settings.tarn = env != nullptr ? env : "";
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--print-schedule") {
      args->print_schedule = true;
      continue;
    }
    if (flag == "--verbose") {
      args->settings.verbose = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    char* end = nullptr;
    if (flag == "--seed") {
      args->seed = std::strtoull(value.c_str(), &end, 10);
    } else if (flag == "--ticks") {
      args->ticks = static_cast<int>(std::strtol(value.c_str(), &end, 10));
      if (args->ticks < 4) return false;
    } else if (flag == "--minutes") {
      args->minutes = std::strtod(value.c_str(), &end);
    } else if (flag == "--interval-ms") {
      args->settings.interval =
          std::chrono::milliseconds(std::strtol(value.c_str(), &end, 10));
      if (args->settings.interval.count() < 100) return false;
    } else if (flag == "--mode") {
      args->mode = ModeOf(value);
      if (args->mode == -2) return false;
      continue;
    } else if (flag == "--keep-steps") {
      args->keep_set = true;
      for (size_t from = 0; from <= value.size();) {
        size_t to = value.find(',', from);
        if (to == std::string::npos) to = value.size();
        const std::string part = value.substr(from, to - from);
        if (part.empty()) return false;
        args->keep.push_back(std::strtoull(part.c_str(), &end, 10));
        if (*end != '\0') return false;
        from = to + 1;
      }
      continue;
    } else if (flag == "--log-dir") {
      args->settings.log_dir = value;
      continue;
    } else if (flag == "--tarn") {
      args->settings.tarn = value;
      continue;
    } else {
      return false;
    }
    if (end == nullptr || *end != '\0') return false;
  }
  return true;
}

struct Summary {
  int runs = 0;
  std::map<std::string, int> faults;
  uint64_t reports = 0;
  chaos::Totals totals;
  std::map<std::string, std::pair<int, int>> checks;  // held, broken
  std::vector<uint64_t> failed_seeds;
};

// Plays one seed; false when an invariant broke or the run failed.
chaos::Plan PlanOf(const Args& args, uint64_t seed) {
  chaos::Plan plan = chaos::Generate(seed, args.ticks, args.mode);
  if (args.keep_set) chaos::Keep(plan, args.keep);
  return plan;
}

bool RunOne(const Args& args, uint64_t seed, Summary* summary) {
  const chaos::Plan plan = PlanOf(args, seed);
  std::cout << "== seed " << seed << ": " << chaos::ModeText(plan.mode) << ", "
            << plan.ticks << " ticks\n";
  chaos::Run run(plan, args.settings);
  if (!run.Execute()) {
    std::cout << "run not set up: " << run.error() << "\n";
    summary->failed_seeds.push_back(seed);
    return false;
  }
  const chaos::Ledger& ledger = run.ledger();
  chaos::Totals totals;
  const chaos::CheckResult results[] = {
      chaos::CheckBilling(ledger, &totals),
      chaos::CheckConvergence(ledger, args.settings.settle_ticks),
      chaos::CheckLiveness(ledger)};
  bool ok = true;
  for (const chaos::CheckResult& result : results) {
    std::cout << "-- " << result.name << ": " << (result.ok ? "held" : "BROKEN")
              << "\n"
              << result.text;
    auto& [held, broken] = summary->checks[result.name];
    ++(result.ok ? held : broken);
    ok = ok && result.ok;
  }
  ++summary->runs;
  for (const auto& [kind, n] : ledger.faults) summary->faults[kind] += n;
  summary->reports += ledger.reports;
  summary->totals.counted += totals.counted;
  summary->totals.billed += totals.billed;
  summary->totals.unknown += totals.unknown;
  summary->totals.allowance += totals.allowance;
  if (!ok) {
    summary->failed_seeds.push_back(seed);
    std::cout << "FAILED: seed " << seed << "; schedule:\n"
              << chaos::Text(plan) << "tarn's last lines:\n";
    const chaos::Instance& last = ledger.instances.back();
    const size_t from = last.log.size() > 40 ? last.log.size() - 40 : 0;
    for (size_t k = from; k < last.log.size(); ++k) {
      std::cout << "  " << last.log[k] << "\n";
    }
  }
  return ok;
}

void PrintSummary(const Summary& summary) {
  std::cout << "\n== summary: " << summary.runs << " runs\n";
  std::cout << std::fixed << std::setprecision(0);
  for (const auto& [kind, n] : summary.faults) {
    std::cout << "  fault " << std::left << std::setw(20) << kind << n << "\n";
  }
  std::cout << "  reports              " << summary.reports << "\n"
            << "  bytes counted        " << summary.totals.counted << "\n"
            << "  bytes billed         " << summary.totals.billed << "\n"
            << "  bytes unknown        " << summary.totals.unknown << "\n"
            << "  bytes allowed lost   " << summary.totals.allowance << "\n";
  for (const auto& [name, counts] : summary.checks) {
    std::cout << "  " << std::left << std::setw(21) << name << counts.first
              << " held, " << counts.second << " broken\n";
  }
  if (!summary.failed_seeds.empty()) {
    std::cout << "  failed seeds        ";
    for (uint64_t seed : summary.failed_seeds) std::cout << " " << seed;
    std::cout << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!Parse(argc, argv, &args)) {
    std::cerr
        << "usage: chaos [--seed S] [--ticks N | --minutes M] "
           "[--mode auto|per-account|per-account-state|batch|"
           "batch-state] [--tarn PATH] [--interval-ms MS] [--log-dir DIR] "
           "[--keep-steps I,J,...] [--print-schedule] [--verbose]\n";
    return 2;
  }
  if (args.print_schedule) {
    std::cout << chaos::Text(PlanOf(args, args.seed));
    return 0;
  }
  if (args.settings.tarn.empty()) {
    std::cerr << "chaos: no tarn binary (--tarn or TARN_BINARY)\n";
    return 2;
  }
  Summary summary;
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double, std::ratio<60>>(args.minutes));
  uint64_t seed = args.seed;
  do {
    RunOne(args, seed++, &summary);
  } while (std::chrono::steady_clock::now() < deadline);
  PrintSummary(summary);
  return summary.failed_seeds.empty() ? 0 : 1;
}
