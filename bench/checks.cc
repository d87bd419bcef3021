#include "checks.h"

#include <algorithm>
#include <cmath>
#include <fstream>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "coresim/coresim.h"

namespace bench {
namespace {

constexpr size_t kShown = 5;
constexpr double kMiB = 1024.0 * 1024.0;

// Usage travels as MiB in a double: sums of byte counts divided by a power
// of two are exact up to 2^53 bytes, so only a ratio other than 1 rounds.
// Half a byte, or a part in 10^12 of larger totals, is far above that
// rounding and far below one byte lost.
bool SameBytes(double reported, int64_t counted) {
  const double tolerance =
      std::max(0.5, 1e-12 * std::fabs(static_cast<double>(counted)));
  return std::fabs(reported - static_cast<double>(counted)) <= tolerance;
}

}  // namespace

void Findings::Add(std::string what, size_t n) {
  count += n;
  if (first.size() < kShown) {
    first.push_back(std::move(what));
  } else {
    ++left_off;
  }
}

std::vector<double> ReportedSoFar(const devcache::Server& cache,
                                  const std::vector<Account>& accounts) {
  std::vector<double> usage(accounts.size());
  for (size_t i = 0; i < accounts.size(); ++i) {
    usage[i] = cache.UsageOfHash(accounts[i].account.hash());
  }
  return usage;
}

BytesCheck CompareBytes(const devcache::Server& cache,
                        const std::vector<Account>& accounts,
                        const std::vector<double>& before,
                        const Bytes& counted) {
  BytesCheck check;
  check.accounts = accounts.size();
  for (size_t i = 0; i < accounts.size(); ++i) {
    const std::string& hash = accounts[i].account.hash();
    const double mib = cache.UsageOfHash(hash) - before[i];
    const double reported = mib * kMiB / kTrafficRatio;
    if (SameBytes(reported, counted[i])) {
      ++check.matched;
      continue;
    }
    check.mismatches.Add(absl::StrFormat(
        "%s (%s): reported %.1f bytes, counted %d", accounts[i].username, hash,
        reported, counted[i]));
  }
  return check;
}

Findings RefusedReads(const Cores& cores) {
  Findings refused;
  for (coresim::Method method :
       {coresim::Method::kGetStats, coresim::Method::kQueryStats,
        coresim::Method::kGetSysStats}) {
    for (size_t i = 0; i < cores.size(); ++i) {
      const uint64_t n = cores[i]->RefusedCount(method);
      if (n == 0) continue;
      refused.Add(absl::StrCat("core ", i, ": ", n, " ",
                               coresim::MethodName(method), " refused"),
                  n);
    }
  }
  return refused;
}

Findings UnexpectedErrors(const std::string& log_path) {
  std::ifstream in(log_path);
  Findings errors;
  for (std::string line; std::getline(in, line);) {
    if (line.find("\tERROR\t") == std::string::npos) continue;
    if (line.find("\tfailed to get stats\t") != std::string::npos) continue;
    errors.Add(line);
  }
  return errors;
}

}  // namespace bench
