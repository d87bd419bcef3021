// The floors: the requests that the agent makes for a load, a tick and an
// /auth check, issued by a minimal client straight to the same kind of
// servers, with its best concurrency. A floor is what the servers and the
// gRPC transport cost on this machine; the agent's figure over its floor is
// the agent's own overhead.
#ifndef TARN_BENCH_FLOORS_H_
#define TARN_BENCH_FLOORS_H_

#include <chrono>
#include <vector>

#include "absl/status/statusor.h"
#include "node.h"
#include "runner.h"

namespace bench {

// The ways a floor is tried; the fastest is kept.
struct FloorSettings {
  std::vector<int> threads = {32, 64};   // blocking calls on this many threads
  std::vector<int> windows = {64, 256};  // or this many calls in flight
};

// Per account, AddInbound (where the account has a port) and three
// AlterInbound add-user requests, into fresh cores (one pair per way of
// calling). `loaded` receives the cores of the fastest way, with every
// account present. A port beyond 16 bits fails the floor.
absl::StatusOr<Outcome> FloorLoad(const std::vector<Account>& accounts,
                                  const FloorSettings& settings, Cores* loaded);

// One GetAccounts, then per account: two GetStats with reset, one SetUsage
// and the follow-up add requests (as at the load), into `cores` that hold
// the accounts. A list fetched short fails the floor.
absl::StatusOr<Outcome> FloorTick(const std::vector<Account>& accounts,
                                  const Cores& cores, const std::string& cache,
                                  const FloorSettings& settings);

// With metrics.batchStats and metrics.resync: one GetAccounts, then one
// QueryStats ("user>>>", reset) and one GetSysStats per core, and one
// SetUsage per account.
absl::StatusOr<Outcome> FloorBatchTick(const std::vector<Account>& accounts,
                                       const Cores& cores,
                                       const std::string& cache,
                                       const FloorSettings& settings);

// GetAccount of valid accounts from `callers` concurrent callers for
// `duration`.
Outcome FloorAuth(const std::vector<Account>& accounts,
                  const std::string& cache, int callers,
                  std::chrono::seconds duration);

}  // namespace bench

#endif  // TARN_BENCH_FLOORS_H_
