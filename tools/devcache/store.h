// Accounts, quotas, usage totals and the usage reports received by the
// development cache service.
//
// Thread-safety: every method may be called from any thread. Accounts sit
// under a shared lock so that many readers go at once.
#ifndef TARN_TOOLS_DEVCACHE_STORE_H_
#define TARN_TOOLS_DEVCACHE_STORE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "service.pb.h"

namespace devcache {

// What one usage report did.
struct UsageResult {
  double total = 0;      // the user's usage so far, in MiB
  bool allowed = true;   // no quota, or total still below it
  bool crossed = false;  // this report took the account to its quota
};

class Store {
 public:
  // Keeps at most `max_reports` reports (the oldest are dropped); the count
  // of reports received is kept regardless.
  explicit Store(size_t max_reports) : max_reports_(max_reports) {}

  // Adds or replaces the account under its hash. `quota_mib`: none means
  // unlimited usage.
  void Put(const proto::Account& account, std::optional<double> quota_mib);
  bool Remove(const std::string& hash);
  bool Get(const std::string& hash, proto::Account* out) const;
  void All(proto::Accounts* out) const;
  size_t Size() const;

  // Adds the report's usage to its account hash, or, with no hash, to its
  // user name, and records the report.
  UsageResult AddUsage(const proto::SetUsageRequest& report);
  double UsageOfHash(const std::string& hash) const;
  double UsageOfUsername(const std::string& username) const;

  std::vector<proto::SetUsageRequest> Reports() const;
  uint64_t ReportCount() const;
  bool WaitForReports(uint64_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Entry {
    proto::Account account;
    std::optional<double> quota_mib;
  };

  mutable std::shared_mutex accounts_mu_;
  std::unordered_map<std::string, Entry> accounts_
      ABSL_GUARDED_BY(accounts_mu_);

  const size_t max_reports_;
  mutable std::mutex usage_mu_;
  mutable std::condition_variable reports_cv_;
  std::unordered_map<std::string, double> by_hash_ ABSL_GUARDED_BY(usage_mu_);
  std::unordered_map<std::string, double> by_username_
      ABSL_GUARDED_BY(usage_mu_);
  std::deque<proto::SetUsageRequest> reports_ ABSL_GUARDED_BY(usage_mu_);
  uint64_t report_count_ ABSL_GUARDED_BY(usage_mu_) = 0;
};

}  // namespace devcache

#endif  // TARN_TOOLS_DEVCACHE_STORE_H_
