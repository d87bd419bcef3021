// What a run of the agent must hold to besides its figures: every byte the
// cores counted reported to the cache service under its own account, no
// traffic read refused by a core, and no error in the agent's log beyond the
// expected one. A run that fails any of these prints its figures and fails.
//
// Thread-safety: plain functions over values; the servers are thread-safe.
#ifndef TARN_BENCH_CHECKS_H_
#define TARN_BENCH_CHECKS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "devcache/devcache.h"
#include "node.h"

namespace bench {

// A count of things and the first few of them, described.
struct Findings {
  size_t count = 0;
  std::vector<std::string> first;
  size_t left_off = 0;  // described but not kept

  // `what` stands for `n` of them.
  void Add(std::string what, size_t n = 1);
};

// Reported usage against counted bytes, per account.
struct BytesCheck {
  size_t accounts = 0;
  size_t matched = 0;
  Findings mismatches;
};

// Usage (MiB) the service holds per account now: the floors report to the
// same service before the agent runs.
std::vector<double> ReportedSoFar(const devcache::Server& cache,
                                  const std::vector<Account>& accounts);

// Compares, per account, the usage received since `before` (converted back
// to bytes) with the bytes the cores counted, within double rounding.
BytesCheck CompareBytes(const devcache::Server& cache,
                        const std::vector<Account>& accounts,
                        const std::vector<double>& before,
                        const Bytes& counted);

// Traffic reads (GetStats, QueryStats, GetSysStats) the cores answered with
// an error, per method. The follow-up additions are refused by design (the
// users are present) and are not counted.
Findings RefusedReads(const Cores& cores);

// Error lines of the agent's log but the expected one: "failed to get
// stats" of the absent OpenVPN status file.
Findings UnexpectedErrors(const std::string& log_path);

}  // namespace bench

#endif  // TARN_BENCH_CHECKS_H_
