#include "api/ledger.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

namespace api {

Ledger::Ledger(Clock clock)
    : clock_(clock ? std::move(clock)
                   : Clock([] { return std::chrono::steady_clock::now(); })) {}

std::vector<proto::Account> Ledger::Claim(
    google::protobuf::RepeatedPtrField<proto::Account>* accounts) {
  std::vector<proto::Account> claimed;
  if (accounts == nullptr) return claimed;
  claimed.reserve(accounts->size());
  std::lock_guard lock(mu_);
  for (auto& account : *accounts) {
    if (!in_flight_.insert(account.hash()).second) continue;
    claimed.push_back(std::move(account));
  }
  return claimed;
}

bool Ledger::Release(const std::string& hash) {
  std::lock_guard lock(mu_);
  if (auto late = late_.find(hash); late != late_.end()) {
    auto [it, added] = accounts_.try_emplace(hash, late->second);
    if (!added) Merge(it->second, late->second);
    late_.erase(late);
  }
  // The final reading takes the account over: it stays in flight.
  if (final_.erase(hash) > 0) return true;
  in_flight_.erase(hash);
  return false;
}

bool Ledger::ClaimFinal(const std::string& hash) {
  std::lock_guard lock(mu_);
  if (in_flight_.insert(hash).second) return true;
  final_.insert(hash);
  return false;
}

void Ledger::AccountAdd(const std::string& hash, int64_t bytes) {
  if (bytes == 0) return;
  const Pending<int64_t> add{bytes, clock_()};
  std::lock_guard lock(mu_);
  auto& into = in_flight_.contains(hash) ? late_ : accounts_;
  auto [it, added] = into.try_emplace(hash, add);
  if (!added) Merge(it->second, add);
}

int64_t AddBytes(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

int64_t BytesOf(double bytes) {
  if (!(bytes > 0)) return 0;  // NaN too
  // 2^63 is the first double out of range.
  if (bytes >= 9223372036854775808.0) return INT64_MAX;
  return static_cast<int64_t>(bytes);
}

void Ledger::Merge(Pending<int64_t>& into, const Pending<int64_t>& add) {
  into.bytes = AddBytes(into.bytes, add.bytes);
  into.since = std::min(into.since, add.since);
}

void Ledger::Merge(Pending<double>& into, const Pending<double>& add) {
  into.bytes += add.bytes;
  into.since = std::min(into.since, add.since);
}

bool Ledger::InFlight(const std::string& hash) const {
  std::lock_guard lock(mu_);
  return in_flight_.contains(hash);
}

int64_t Ledger::AccountPending(const std::string& hash) const {
  std::lock_guard lock(mu_);
  auto it = accounts_.find(hash);
  return it == accounts_.end() ? 0 : it->second.bytes;
}

template <typename Bytes>
Bytes Ledger::Send(absl::flat_hash_map<std::string, Pending<Bytes>>& pending,
                   absl::flat_hash_map<std::string, Pending<Bytes>>& sent,
                   const std::string& key, Bytes fresh) {
  Pending<Bytes> out{fresh, clock_()};
  if (auto it = pending.find(key); it != pending.end()) {
    Merge(out, it->second);
    pending.erase(it);
  }
  auto [it, added] = sent.try_emplace(key, out);
  if (!added) Merge(it->second, out);
  return it->second.bytes;
}

int64_t Ledger::AccountSend(const std::string& hash, int64_t fresh) {
  std::lock_guard lock(mu_);
  return Send(accounts_, sent_accounts_, hash, fresh);
}

template <typename Bytes>
void Ledger::Unsend(absl::flat_hash_map<std::string, Pending<Bytes>>& pending,
                    absl::flat_hash_map<std::string, Pending<Bytes>>& sent,
                    const std::string& key) {
  auto out = sent.find(key);
  if (out == sent.end()) return;
  auto [it, added] = pending.try_emplace(key, out->second);
  if (!added) Merge(it->second, out->second);
  sent.erase(out);
}

void Ledger::AccountFailed(const std::string& hash) {
  std::lock_guard lock(mu_);
  Unsend(accounts_, sent_accounts_, hash);
}

void Ledger::AccountReported(const std::string& hash) {
  std::lock_guard lock(mu_);
  sent_accounts_.erase(hash);
}

void Ledger::AccountOutcomeUnknown(const std::string& hash) {
  std::lock_guard lock(mu_);
  auto sent = sent_accounts_.find(hash);
  if (sent == sent_accounts_.end()) return;
  unknown_.account_bytes += static_cast<double>(sent->second.bytes);
  sent_accounts_.erase(sent);
}

double Ledger::UserSend(const std::string& name, double fresh) {
  std::lock_guard lock(mu_);
  return Send(users_, sent_users_, name, fresh);
}

void Ledger::UserFailed(const std::string& name) {
  std::lock_guard lock(mu_);
  Unsend(users_, sent_users_, name);
}

void Ledger::UserReported(const std::string& name) {
  std::lock_guard lock(mu_);
  sent_users_.erase(name);
}

void Ledger::UserOutcomeUnknown(const std::string& name) {
  std::lock_guard lock(mu_);
  auto sent = sent_users_.find(name);
  if (sent == sent_users_.end()) return;
  unknown_.user_bytes += sent->second.bytes;
  sent_users_.erase(sent);
}

void Ledger::SentBeforeRestart(double account_bytes, double user_bytes) {
  std::lock_guard lock(mu_);
  unknown_.account_bytes += account_bytes;
  unknown_.user_bytes += user_bytes;
}

Ledger::Unknown Ledger::UnknownOutcomeBytes() const {
  std::lock_guard lock(mu_);
  return unknown_;
}

double Ledger::UserPending(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = users_.find(name);
  return it == users_.end() ? 0 : it->second.bytes;
}

std::vector<std::string> Ledger::PendingUsers() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  names.reserve(users_.size());
  for (const auto& [name, pending] : users_) names.push_back(name);
  return names;
}

std::vector<Ledger::Dropped> Ledger::SweepAccounts(
    const google::protobuf::RepeatedPtrField<proto::Account>& listed) {
  std::vector<Dropped> dropped;
  auto now = clock_();
  std::lock_guard lock(mu_);
  if (accounts_.empty()) return dropped;
  absl::flat_hash_set<std::string_view> hashes;
  hashes.reserve(listed.size());
  for (const auto& account : listed) hashes.insert(account.hash());
  for (auto it = accounts_.begin(); it != accounts_.end();) {
    auto current = it++;
    const auto& [hash, pending] = *current;
    if (hashes.contains(hash) || in_flight_.contains(hash) ||
        now - pending.since < kKeep) {
      continue;
    }
    dropped.push_back({hash, static_cast<double>(pending.bytes)});
    accounts_.erase(current);
  }
  return dropped;
}

std::vector<Ledger::Dropped> Ledger::SweepUsers(
    const absl::flat_hash_set<std::string>& read) {
  std::vector<Dropped> dropped;
  auto now = clock_();
  std::lock_guard lock(mu_);
  for (auto it = users_.begin(); it != users_.end();) {
    auto current = it++;
    const auto& [name, pending] = *current;
    if (read.contains(name) || now - pending.since < kKeep) continue;
    dropped.push_back({name, pending.bytes});
    users_.erase(current);
  }
  return dropped;
}

Ledger::Totals Ledger::PendingTotals() const {
  Totals totals;
  std::lock_guard lock(mu_);
  for (const auto& [hash, pending] : accounts_) {
    totals.account_bytes += static_cast<double>(pending.bytes);
  }
  for (const auto& [name, pending] : users_) totals.user_bytes += pending.bytes;
  return totals;
}

Ledger::Entries Ledger::ExportPending() const {
  Entries entries;
  const auto now = clock_();
  std::lock_guard lock(mu_);
  // Bytes waiting for an account in flight are kept with its entry.
  absl::flat_hash_map<std::string, Pending<int64_t>> accounts = accounts_;
  for (const auto& [hash, late] : late_) {
    auto [it, added] = accounts.try_emplace(hash, late);
    if (!added) Merge(it->second, late);
  }
  entries.accounts.reserve(accounts.size());
  for (const auto& [hash, pending] : accounts) {
    entries.accounts.push_back(
        {hash, static_cast<double>(pending.bytes), now - pending.since});
  }
  entries.users.reserve(users_.size());
  for (const auto& [name, pending] : users_) {
    entries.users.push_back({name, pending.bytes, now - pending.since});
  }
  for (const auto& [hash, sent] : sent_accounts_) {
    entries.sent_accounts.push_back(
        {hash, static_cast<double>(sent.bytes), now - sent.since});
  }
  for (const auto& [name, sent] : sent_users_) {
    entries.sent_users.push_back({name, sent.bytes, now - sent.since});
  }
  return entries;
}

void Ledger::ImportPending(const Entries& entries) {
  const auto now = clock_();
  std::lock_guard lock(mu_);
  for (const Entry& e : entries.accounts) {
    accounts_[e.key] = {BytesOf(e.bytes), now - e.age};
  }
  for (const Entry& e : entries.users) {
    users_[e.key] = {e.bytes, now - e.age};
  }
}

}  // namespace api
