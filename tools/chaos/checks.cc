#include "chaos/checks.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace chaos {
namespace {

const std::string kUnknown = "\"msg\":\"usage report outcome unknown\"";

// The value of a string field "key":"value" of a JSON log line.
std::string FieldOf(const std::string& line, const std::string& key) {
  const std::string open = "\"" + key + "\":\"";
  const size_t at = line.find(open);
  if (at == std::string::npos) return "";
  const size_t from = at + open.size();
  const size_t end = line.find('"', from);
  return end == std::string::npos ? "" : line.substr(from, end - from);
}

// What the README's table lets a mode lose beyond the logged unknown
// outcomes, per account:
// - reset on read (per account, or batched without a state file): a
//   SIGKILL loses the counts the killed process read and had not reported
//   (read = counters at its start + traffic added - counters at its end);
// - batched with a state file: nothing, except when a start found no last
//   values for a core (the state file not yet written before a kill) and
//   took its first reading as the starting point: at most what the
//   counters held at that start.
double Allowance(const Ledger& ledger, int i, std::string* why) {
  double allowance = 0;
  const bool reset = ledger.plan.mode.ResetOnRead();
  for (size_t k = 0; k < ledger.instances.size(); ++k) {
    const Instance& instance = ledger.instances[k];
    double part = 0;
    if (reset && instance.killed) {
      const double read =
          static_cast<double>(instance.start_counts[i] + instance.added[i] -
                              instance.core_lost[i] - instance.end_counts[i]);
      part = std::max(0.0, read - instance.stored[i]);
      if (part > 0) *why += " kill of start " + std::to_string(k);
    } else if (!reset && k > 0 && instance.took_starting_point) {
      part = static_cast<double>(instance.start_counts[i]);
      if (part > 0) *why += " starting point of start " + std::to_string(k);
    }
    allowance += part;
  }
  return allowance;
}

}  // namespace

void AddUnknownBytes(const std::vector<std::string>& log,
                     std::vector<double>* by_account) {
  for (const std::string& line : log) {
    if (line.find(kUnknown) == std::string::npos) continue;
    const std::string id = FieldOf(line, "id");
    for (int i = 0; i < kPool; ++i) {
      if (HashOf(i) == id) {
        (*by_account)[i] +=
            std::strtod(FieldOf(line, "bytes").c_str(), nullptr);
      }
    }
  }
}

CheckResult CheckBilling(const Ledger& ledger, Totals* totals) {
  CheckResult result{"billing", true, ""};
  std::vector<double> unknown(kPool, 0);
  for (const Instance& instance : ledger.instances) {
    AddUnknownBytes(instance.log, &unknown);
  }
  const Mode& mode = ledger.plan.mode;
  std::ostringstream out;
  out.precision(15);
  for (int i = 0; i < kPool; ++i) {
    int64_t added = 0, core_lost = 0;
    for (const Instance& instance : ledger.instances) {
      added += instance.added[i];
      core_lost += instance.core_lost[i];
    }
    // Reset on read, what the counters still hold was never read; without
    // reset they hold everything, read or not.
    const int64_t left = mode.ResetOnRead() ? ledger.final_counts[i] : 0;
    const double counted = static_cast<double>(added - core_lost - left);
    const double billed = ledger.billed[i];
    if (added == 0 && billed == 0 && unknown[i] == 0) continue;
    std::string why;
    const double allowance = Allowance(ledger, i, &why);
    // Each report is a double of MiB: a few bytes of rounding per report.
    const double slack = 1.0 + static_cast<double>(ledger.report_count[i]);
    const bool twice = billed > counted + slack;
    // In batched mode, traffic of an account no longer listed waits for the
    // account's next report (README, "Big nodes"): not lost, not yet billed.
    const bool pending_allowed = mode.batch && !ledger.accounts[i].listed;
    const bool lost =
        !pending_allowed && counted - billed > unknown[i] + allowance + slack;
    totals->counted += counted;
    totals->billed += billed;
    totals->unknown += unknown[i];
    totals->allowance += allowance;
    out << "user" << i << ": counted " << counted << " (added " << added
        << ", lost by core restarts " << core_lost << ", left on counters "
        << left << "), billed " << billed << ", unknown " << unknown[i]
        << ", allowance " << allowance << (why.empty() ? "" : " (") << why
        << (why.empty() ? "" : ")") << ", reports " << ledger.report_count[i];
    if (pending_allowed) out << ", unlisted: only billed <= counted checked";
    if (twice) out << "  BILLED MORE THAN COUNTED";
    if (lost) out << "  LOST BEYOND THE ALLOWANCE";
    out << "\n";
    if (twice || lost) {
      result.ok = false;
      for (size_t k = 0; k < ledger.instances.size(); ++k) {
        const Instance& instance = ledger.instances[k];
        out << "    start " << k << ": counters at start "
            << instance.start_counts[i] << ", added " << instance.added[i]
            << ", lost by core restarts " << instance.core_lost[i]
            << ", counters at end " << instance.end_counts[i]
            << ", stored while it ran " << instance.stored[i]
            << (instance.killed ? ", SIGKILLed" : "") << "\n";
      }
    }
  }
  result.text = out.str();
  return result;
}

CheckResult CheckConvergence(const Ledger& ledger, int settle_ticks) {
  CheckResult result{"convergence", true, ""};
  std::ostringstream out;
  if (ledger.converged_after) {
    out << "cores held exactly the wanted users " << *ledger.converged_after
        << " ticks after the faults (bound " << settle_ticks << ")\n";
  } else {
    result.ok = false;
    out << "not converged within " << settle_ticks
        << " ticks: " << ledger.convergence_detail << "\n";
  }
  int wanted = 0;
  for (const Wanted& account : ledger.accounts) {
    wanted += account.listed && account.allowed;
  }
  out << wanted << " accounts wanted on the cores\n";
  result.text = out.str();
  return result;
}

CheckResult CheckLiveness(const Ledger& ledger) {
  CheckResult result{"liveness", true, ""};
  std::ostringstream out;
  for (const std::string& problem : ledger.liveness_problems) {
    out << problem << "\n";
    result.ok = false;
  }
  for (size_t k = 0; k < ledger.instances.size(); ++k) {
    out << "start " << k << " ended with " << ledger.instances[k].exit_status
        << (ledger.instances[k].killed ? " (SIGKILL)" : " (SIGTERM)") << "\n";
  }
  out << "reports after the faults: " << ledger.reports_at_settle << " -> "
      << ledger.reports_at_end << "\n";
  if (ledger.reports_at_end <= ledger.reports_at_settle) result.ok = false;
  result.text = out.str();
  return result;
}

}  // namespace chaos
