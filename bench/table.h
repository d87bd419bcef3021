// The printed result of one benchmark size: each agent figure beside its
// floor and their ratio.
#ifndef TARN_BENCH_TABLE_H_
#define TARN_BENCH_TABLE_H_

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "agent_run.h"
#include "runner.h"

namespace bench {

struct Figures {
  size_t accounts = 0;
  bool batch = false;  // metrics.batchStats: QueryStats per core
  std::string load_average;  // /proc/loadavg at the start
  AgentFigures agent;
  Outcome load_floor;
  Outcome tick_floor;
  Outcome auth_floor;
  // With --tls: the same agent run over a mutual-TLS cache link, printed
  // beside the plaintext one.
  std::optional<AgentFigures> tls_agent;
};

// The q-quantile (0..1) of `values`, nearest rank; 0 when empty.
double Percentile(std::vector<double> values, double q);

// The first three fields of /proc/loadavg.
std::string LoadAverage();

void PrintTable(std::ostream& out, const Figures& figures);

// Prints what the checks of `agent` found, each line starting with
// `label`; returns whether it passed them all.
bool PrintFailures(std::ostream& out, const std::string& label,
                   const AgentFigures& agent);

}  // namespace bench

#endif  // TARN_BENCH_TABLE_H_
