/*
 * Keeps accounts and usage under two separate locks, so lookups don't wait for reports being
 * recorded. AddUsage reads the quota under the first, then adds to the total, compares and stores
 * the report under the second, and wakes WaitForReports. Totals don't depend on accounts: usage
 * for an unknown hash is still counted, with no quota.
 */
#include "devcache/store.h"

namespace devcache {

void Store::Put(const proto::Account& account,
                std::optional<double> quota_mib) {
  std::unique_lock lock(accounts_mu_);
  accounts_[account.hash()] = Entry{account, quota_mib};
}

// The usage total stays, so an account put back under the same hash continues from it.
bool Store::Remove(const std::string& hash) {
  std::unique_lock lock(accounts_mu_);
  return accounts_.erase(hash) > 0;
}

bool Store::Get(const std::string& hash, proto::Account* out) const {
  std::shared_lock lock(accounts_mu_);
  auto it = accounts_.find(hash);
  if (it == accounts_.end()) return false;
  *out = it->second.account;
  return true;
}

void Store::All(proto::Accounts* out) const {
  std::shared_lock lock(accounts_mu_);
  out->mutable_accounts()->Reserve(static_cast<int>(accounts_.size()));
  for (const auto& [hash, entry] : accounts_) {
    *out->add_accounts() = entry.account;
  }
}

size_t Store::Size() const {
  std::shared_lock lock(accounts_mu_);
  return accounts_.size();
}

UsageResult Store::AddUsage(const proto::SetUsageRequest& report) {
  std::optional<double> quota;
  if (!report.hash().empty()) {
    std::shared_lock lock(accounts_mu_);
    auto it = accounts_.find(report.hash());
    if (it != accounts_.end()) quota = it->second.quota_mib;
  }
  UsageResult result;
  {
    std::lock_guard lock(usage_mu_);
    double& total = report.hash().empty() ? by_username_[report.username()]
                                          : by_hash_[report.hash()];
    // Comparing before and after the addition finds the report that reaches the limit: with quota
    // 10 and total 8, a report of 3 gives 11 and crosses; the next one starts at 11, already over,
    // and doesn't.
    const bool was_allowed = !quota || total < *quota;
    total += report.usage();
    result.total = total;
    result.allowed = !quota || total < *quota;
    result.crossed = was_allowed && !result.allowed;
    reports_.push_back(report);
    // Pushing first and trimming after also works for a limit of 0, which keeps no reports.
    if (reports_.size() > max_reports_) reports_.pop_front();
    ++report_count_;
  }
  reports_cv_.notify_all();
  return result;
}

double Store::UsageOfHash(const std::string& hash) const {
  std::lock_guard lock(usage_mu_);
  auto it = by_hash_.find(hash);
  return it == by_hash_.end() ? 0 : it->second;
}

double Store::UsageOfUsername(const std::string& username) const {
  std::lock_guard lock(usage_mu_);
  auto it = by_username_.find(username);
  return it == by_username_.end() ? 0 : it->second;
}

std::vector<proto::SetUsageRequest> Store::Reports() const {
  std::lock_guard lock(usage_mu_);
  return {reports_.begin(), reports_.end()};
}

uint64_t Store::ReportCount() const {
  std::lock_guard lock(usage_mu_);
  return report_count_;
}

bool Store::WaitForReports(uint64_t n,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(usage_mu_);
  // Dropped reports count too, since this looks at report_count_ and not at the deque.
  return reports_cv_.wait_for(lock, timeout,
                              [&] { return report_count_ >= n; });
}

}  // namespace devcache
