/*
 * Turns the figures of one benchmark size into aligned text tables and reports what the checks
 * found. Each measure becomes a row of finished strings, so times, rates and pairs of counts go
 * through one printer, and a blank cell means there is nothing to compare. The main table sets the
 * agent against the floors; a TLS run, when present, adds a second table that sets it against the
 * plaintext run. The tables pass no judgement: the pass or fail result comes from a separate
 * function over the same agent figures.
 */
#include "table.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"

namespace bench {
namespace {

// Cells in print order, already formatted. The TLS table reuses them with another meaning: agent
// holds the plaintext value and floor the TLS one.
struct Row {
  std::string measure, agent, floor, ratio, note;
};

// Above 1 means the agent's number is the larger, which is worse for a time but better for a rate:
// 3 s against 2 s gives 1.50. A floor of zero, such as a percentile of no samples, gives a dash
// instead of a division by zero.
std::string Ratio(double agent, double floor) {
  return floor > 0 ? absl::StrFormat("%.2f", agent / floor) : "-";
}

// The last cell names the way of calling that set the floor, such as "window 256".
Row Seconds(const std::string& measure, double agent, const Outcome& floor) {
  return {measure, absl::StrFormat("%.3f s", agent),
          absl::StrFormat("%.3f s", floor.seconds), Ratio(agent, floor.seconds),
          floor.mode};
}

std::string Matched(const BytesCheck& bytes) {
  return absl::StrFormat("%d / %d", bytes.matched, bytes.accounts);
}

std::string ExitAndErrors(const AgentFigures& a) {
  return absl::StrFormat("%d, %d", a.exit_status, a.error_lines.count);
}

Row Millis(const std::string& measure, double agent, double floor) {
  return {measure, absl::StrFormat("%.2f ms", agent),
          absl::StrFormat("%.2f ms", floor), Ratio(agent, floor), ""};
}

std::vector<Row> Rows(const Figures& f) {
  const AgentFigures& a = f.agent;
  std::vector<double> ticks = a.tick_seconds;
  std::vector<Row> rows;
  rows.push_back(Seconds("load", a.load_seconds, f.load_floor));
  rows.push_back({"  of which process start",
                  absl::StrFormat("%.3f s", a.process_start_seconds), "", "",
                  "tarn -h, median of 5"});
  rows.push_back(Seconds(absl::StrFormat("tick (median of %d)", ticks.size()),
                         Percentile(ticks, 0.5), f.tick_floor));
  // Percentile reorders only its own copy, so the ticks are still listed in the order they were
  // recorded.
  std::vector<std::string> each;
  for (double t : ticks) each.push_back(absl::StrFormat("%.3f", t));
  rows.push_back({"  each tick", absl::StrJoin(each, " ") + " s", "", "", ""});
  rows.push_back({"agent CPU, load",
                  absl::StrFormat("%.2f s", a.after_load.cpu_seconds), "", "",
                  ""});
  rows.push_back({absl::StrFormat("agent CPU, load + %d ticks", ticks.size()),
                  absl::StrFormat("%.2f s", a.after_ticks.cpu_seconds), "", "",
                  ""});
  // Both CPU readings are running totals, so their difference is what the ticks alone cost. For
  // example, 2 s more over 5 ticks of 1,000 accounts is 400 us per account and tick. The guard
  // keeps the divisor from being zero.
  if (!ticks.empty() && f.accounts > 0) {
    const double per_account_tick_us =
        (a.after_ticks.cpu_seconds - a.after_load.cpu_seconds) * 1e6 /
        static_cast<double>(ticks.size() * f.accounts);
    rows.push_back({"agent CPU per account-tick",
                    absl::StrFormat("%.1f us", per_account_tick_us), "", "",
                    ""});
  }
  rows.push_back({"agent peak RSS",
                  absl::StrFormat("%.1f MiB", a.after_ticks.peak_rss_mib), "",
                  "", ""});
  double agent_rate = a.auth.answers / a.auth.seconds;
  double floor_rate = f.auth_floor.calls / f.auth_floor.seconds;
  rows.push_back({"/auth per second", absl::StrFormat("%.0f", agent_rate),
                  absl::StrFormat("%.0f", floor_rate),
                  Ratio(agent_rate, floor_rate),
                  f.auth_floor.mode + " GetAccount"});
  rows.push_back(Millis("/auth p50", Percentile(a.auth.latencies_ms, 0.5),
                        Percentile(f.auth_floor.latencies_ms, 0.5)));
  rows.push_back(Millis("/auth p99", Percentile(a.auth.latencies_ms, 0.99),
                        Percentile(f.auth_floor.latencies_ms, 0.99)));
  // Every process shares the machine's cores: the CPU one answer costs,
  // summed over the processes, bounds the rate.
  auto per_call_us = [](double seconds, size_t calls) {
    // No calls gives 0 rather than a division by zero, and a floor of 0 then shows as a dash in
    // the ratio.
    return calls == 0 ? 0.0 : seconds * 1e6 / static_cast<double>(calls);
  };
  double agent_us = per_call_us(a.auth_agent_cpu_seconds, a.auth.answers);
  // The floor's CPU has no agent in it, so the agent's side must add both processes to be
  // comparable. With 0.3 s in the agent and 0.2 s in the benchmark over 10,000 answers, this row
  // shows 50 us and the next one 30 us.
  double all_us = per_call_us(
      a.auth_agent_cpu_seconds + a.auth_bench_cpu_seconds, a.auth.answers);
  double floor_us = per_call_us(f.auth_floor.cpu_seconds, f.auth_floor.calls);
  rows.push_back({"/auth CPU per answer", absl::StrFormat("%.0f us", all_us),
                  absl::StrFormat("%.0f us", floor_us), Ratio(all_us, floor_us),
                  "client + service (+ agent)"});
  rows.push_back({"  of which the agent", absl::StrFormat("%.0f us", agent_us),
                  "", "", ""});
  // The floor has a single count to set beside the pair: its calls that ended with a status other
  // than OK.
  rows.push_back({"/auth refused, broken",
                  absl::StrFormat("%d, %d", a.auth.refused, a.auth.broken),
                  absl::StrFormat("%d", f.auth_floor.errors), "", ""});
  rows.push_back({"bytes matched", Matched(a.bytes), "", "",
                  "accounts whose usage reported equals bytes counted"});
  rows.push_back({"core reads refused",
                  absl::StrFormat("%d", a.refused_reads.count), "", "", ""});
  rows.push_back({"exit status, error lines", ExitAndErrors(a), "", "", ""});
  return rows;
}

// The cache link's cost: the agent's figures over plaintext and over TLS.
std::vector<Row> TLSRows(const AgentFigures& plain, const AgentFigures& tls) {
  // The ratio is TLS over plaintext, the reverse of the argument order: 2.0 s plaintext and 2.2 s
  // TLS give 1.10, a tenth more time.
  auto seconds = [](const std::string& measure, double p, double t) {
    return Row{measure, absl::StrFormat("%.3f s", p),
               absl::StrFormat("%.3f s", t), Ratio(t, p), ""};
  };
  auto millis = [](const std::string& measure, double p, double t) {
    return Row{measure, absl::StrFormat("%.2f ms", p),
               absl::StrFormat("%.2f ms", t), Ratio(t, p), ""};
  };
  // For these rates a ratio below 1 means TLS is slower, the opposite of the time rows around
  // them.
  const double plain_rate = plain.auth.answers / plain.auth.seconds;
  const double tls_rate = tls.auth.answers / tls.auth.seconds;
  return {
      seconds("load", plain.load_seconds, tls.load_seconds),
      seconds("tick (median)", Percentile(plain.tick_seconds, 0.5),
              Percentile(tls.tick_seconds, 0.5)),
      seconds("agent CPU, load + ticks", plain.after_ticks.cpu_seconds,
              tls.after_ticks.cpu_seconds),
      {"/auth per second", absl::StrFormat("%.0f", plain_rate),
       absl::StrFormat("%.0f", tls_rate), Ratio(tls_rate, plain_rate), ""},
      millis("/auth p50", Percentile(plain.auth.latencies_ms, 0.5),
             Percentile(tls.auth.latencies_ms, 0.5)),
      millis("/auth p99", Percentile(plain.auth.latencies_ms, 0.99),
             Percentile(tls.auth.latencies_ms, 0.99)),
      {"bytes matched", Matched(plain.bytes), Matched(tls.bytes), "", ""},
      {"core reads refused", absl::StrFormat("%d", plain.refused_reads.count),
       absl::StrFormat("%d", tls.refused_reads.count), "", ""},
      {"exit status, error lines", ExitAndErrors(plain), ExitAndErrors(tls),
       "", ""},
  };
}

// The widths are minimums. A longer cell, such as a long list of ticks, is printed whole and
// pushes the rest of its line to the right.
void PrintRows(std::ostream& out, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    out << absl::StrFormat("%-26s %-20s %-12s %-7s %s\n", row.measure,
                           row.agent, row.floor, row.ratio, row.note);
  }
}

// Only the lines kept in `first` are printed; the closing line says how many were left off, so a
// short list is not taken for all of them.
void PrintFindings(std::ostream& out, const std::string& label,
                   const std::string& what, const Findings& findings) {
  out << label << ": " << findings.count << " " << what << "\n";
  for (const std::string& line : findings.first) out << "  " << line << "\n";
  if (findings.left_off > 0) {
    out << "  ... and " << findings.left_off << " more\n";
  }
}

}  // namespace

double Percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  // Adding 0.5 before the cut rounds to the nearest index: four values at q = 0.5 give 0.5 * 3 +
  // 0.5 = 2, the third smallest, so an even count yields the upper middle value and not an
  // average. With q within 0..1 the rank stays within the vector. The empty case has to return
  // earlier, as size() - 1 would wrap around.
  size_t rank = static_cast<size_t>(q * (values.size() - 1) + 0.5);
  // Puts just the ranked value in its sorted place, which is cheaper than a full sort; `values` is
  // a copy, so the caller's order is kept.
  std::nth_element(values.begin(), values.begin() + rank, values.end());
  return values[rank];
}

// The fields stay text because they are only printed. When the file cannot be read they are empty
// and the result is two spaces.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

void PrintTable(std::ostream& out, const Figures& f) {
  out << absl::StrFormat(
      "\n%d accounts on 2 cores, 4 protocols, %s (load average %s at "
      "start)\n",
      f.accounts, f.batch ? "batched reads" : "per-account reads",
      f.load_average);
  const Row header{"measure", "agent", "floor", "ratio", "floor by"};
  PrintRows(out, {header});
  PrintRows(out, Rows(f));
  // This table compares two runs of the agent, so the floors have no part in it.
  if (f.tls_agent) {
    out << "\nthe cache link: plaintext and mutual TLS (the agent only)\n";
    const Row tls_header{"measure", "plaintext", "TLS", "ratio", ""};
    PrintRows(out, {tls_header});
    PrintRows(out, TLSRows(f.agent, *f.tls_agent));
  }
  out.flush();
}

// Every check runs even after one has failed, so a single call reports all kinds of failure.
// Refused or broken /auth answers do not affect the result.
bool PrintFailures(std::ostream& out, const std::string& label,
                   const AgentFigures& agent) {
  bool passed = true;
  if (agent.bytes.mismatches.count > 0) {
    PrintFindings(out, label,
                  absl::StrFormat("of %d accounts reported other than counted",
                                  agent.bytes.accounts),
                  agent.bytes.mismatches);
    passed = false;
  }
  if (agent.refused_reads.count > 0) {
    PrintFindings(out, label, "traffic reads refused by the cores",
                  agent.refused_reads);
    passed = false;
  }
  if (agent.error_lines.count > 0) {
    PrintFindings(out, label, "unexpected error lines in the agent's log",
                  agent.error_lines);
    passed = false;
  }
  if (agent.exit_status != 0) {
    out << label << ": the agent exited with status " << agent.exit_status
        << "\n";
    passed = false;
  }
  return passed;
}

}  // namespace bench
