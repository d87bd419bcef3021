// The invariants a run is held to, each checked on the Ledger of a finished
// run and printing what it saw:
// - billing: per account, billed <= counted, and counted - billed <= the
//   bytes tarn logged as "usage report outcome unknown" plus what the mode
//   may lose by the README's "Billing: never twice" table (see Allowance);
// - convergence: within the settle bound after the faults, each core holds
//   exactly the wanted users with their current credentials;
// - liveness: exit statuses as documented, starts that subscribe, and
//   reports that keep coming after the faults.
#ifndef TARN_TOOLS_CHAOS_CHECKS_H_
#define TARN_TOOLS_CHAOS_CHECKS_H_

#include <string>
#include <vector>

#include "chaos/run.h"

namespace chaos {

struct CheckResult {
  std::string name;
  bool ok = true;
  std::string text;  // what the check saw, one line per item
};

struct Totals {
  double counted = 0;
  double billed = 0;
  double unknown = 0;
  double allowance = 0;
};

CheckResult CheckBilling(const Ledger& ledger, Totals* totals);
CheckResult CheckConvergence(const Ledger& ledger, int settle_ticks);
CheckResult CheckLiveness(const Ledger& ledger);

// Bytes per account hash of the "usage report outcome unknown" lines of a
// JSON log.
void AddUnknownBytes(const std::vector<std::string>& log,
                     std::vector<double>* by_account);

}  // namespace chaos

#endif  // TARN_TOOLS_CHAOS_CHECKS_H_
