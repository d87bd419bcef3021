/*
 * Keeps the bytes still to be reported, per account key and per user name, each entry with the
 * time of its oldest bytes. A send moves an entry to the sent map; its outcome then moves it back
 * (failed), drops it (reported) or adds it to the unknown totals. Claim and Release enclose the
 * work on an account, and bytes added in between wait in late_ until Release. Old entries are
 * swept, and Export and Import carry pending bytes over a restart. One lock guards all these maps
 * and totals.
 */
#include "api/ledger.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

namespace api {

Ledger::Ledger(Clock clock)
    : clock_(clock ? std::move(clock)
                   : Clock([] { return std::chrono::steady_clock::now(); })) {}

// Gives the positions in `accounts` of the hashes claimed now. One already in flight is left out,
// and so is the second of two equal hashes in the list. Each claim needs its Release, or later
// bytes of the account stay in late_.
std::vector<uint32_t> Ledger::Claim(const client::AccountList* accounts) {
  std::vector<uint32_t> claimed;
  if (accounts == nullptr) return claimed;
  claimed.reserve(accounts->size());
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < accounts->size(); ++i) {
    if (!in_flight_.insert(core::KeyOf(accounts->hash(i))).second) continue;
    claimed.push_back(static_cast<uint32_t>(i));
  }
  return claimed;
}

// True when ClaimFinal came while the account was in flight: the claim then passes to the final
// reading, which needs a Release of its own. Late bytes join the pending ones in both cases, so
// the final send can take them along.
bool Ledger::Release(const std::string& hash) {
  std::lock_guard lock(mu_);
  const core::Key key = core::KeyOf(hash);
  if (auto late = late_.find(key); late != late_.end()) {
    auto [it, added] = accounts_.try_emplace(key, late->second);
    if (!added) Merge(it->second, late->second);
    late_.erase(late);
  }
  // The final reading takes the account over: it stays in flight.
  if (final_.erase(key) > 0) return true;
  in_flight_.erase(key);
  return false;
}

// True when the account was free and is claimed now. Otherwise a mark stays in final_, and the
// present holder learns of it when its Release returns true.
bool Ledger::ClaimFinal(const std::string& hash) {
  std::lock_guard lock(mu_);
  const core::Key key = core::KeyOf(hash);
  if (in_flight_.insert(key).second) return true;
  final_.insert(key);
  return false;
}

void Ledger::AccountAdd(const std::string& hash, int64_t bytes) {
  if (bytes == 0) return;
  const Pending<int64_t> add{bytes, clock_()};
  std::lock_guard lock(mu_);
  const core::Key key = KeyFor(hash);
  // Bytes in late_ are out of reach of AccountSend and AccountPending until the account is
  // released.
  auto& into = in_flight_.contains(key) ? late_ : accounts_;
  auto [it, added] = into.try_emplace(key, add);
  if (!added) Merge(it->second, add);
}

int64_t AddBytes(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // A sum overflows only when both numbers have the same sign, so the sign of b tells which limit
  // was passed: INT64_MAX + 1 stays INT64_MAX.
  return b > 0 ? INT64_MAX : INT64_MIN;
}

int64_t BytesOf(double bytes) {
  if (!(bytes > 0)) return 0;  // NaN too
  // 2^63 is the first double out of range.
  if (bytes >= 9223372036854775808.0) return INT64_MAX;
  // In range by now, as a cast of a larger value would be undefined. The fraction is dropped: 12.9
  // gives 12.
  return static_cast<int64_t>(bytes);
}

void Ledger::Merge(Pending<int64_t>& into, const Pending<int64_t>& add) {
  into.bytes = AddBytes(into.bytes, add.bytes);
  // The earlier time wins, so new bytes do not put off the sweep of an old entry.
  into.since = std::min(into.since, add.since);
}

void Ledger::Merge(Pending<double>& into, const Pending<double>& add) {
  into.bytes += add.bytes;
  into.since = std::min(into.since, add.since);
}

// Keeps the text only when the key cannot give it back through HashText; TextOf relies on this.
// Writes texts_, so the caller must hold mu_.
core::Key Ledger::KeyFor(const std::string& hash) {
  const core::Key key = core::KeyOf(hash);
  if (!core::IsHashText(hash)) texts_.try_emplace(key, hash);
  return key;
}

std::string Ledger::TextOf(const core::Key& key) const {
  auto it = texts_.find(key);
  return it == texts_.end() ? core::HashText(key) : it->second;
}

bool Ledger::InFlight(const std::string& hash) const {
  std::lock_guard lock(mu_);
  return in_flight_.contains(core::KeyOf(hash));
}

int64_t Ledger::AccountPending(const std::string& hash) const {
  std::lock_guard lock(mu_);
  auto it = accounts_.find(core::KeyOf(hash));
  return it == accounts_.end() ? 0 : it->second.bytes;
}

// Moves the pending bytes of `key`, with the fresh ones, to `sent` and returns the total to
// report. With 30 pending and 20 fresh, 50 are sent and nothing stays pending; bytes already in
// `sent` under the key are counted in as well.
template <typename Key, typename Bytes>
Bytes Ledger::Send(absl::flat_hash_map<Key, Pending<Bytes>>& pending,
                   absl::flat_hash_map<Key, Pending<Bytes>>& sent,
                   const Key& key, Bytes fresh) {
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
  return Send(accounts_, sent_accounts_, KeyFor(hash), fresh);
}

// The way back after a failed send: 50 sent and 5 that became pending meanwhile make 55 pending.
// The time of the oldest bytes comes back too, so repeated failures do not make an entry look new.
// Without a sent entry nothing changes.
template <typename Key, typename Bytes>
void Ledger::Unsend(absl::flat_hash_map<Key, Pending<Bytes>>& pending,
                    absl::flat_hash_map<Key, Pending<Bytes>>& sent,
                    const Key& key) {
  auto out = sent.find(key);
  if (out == sent.end()) return;
  auto [it, added] = pending.try_emplace(key, out->second);
  if (!added) Merge(it->second, out->second);
  sent.erase(out);
}

void Ledger::AccountFailed(const std::string& hash) {
  std::lock_guard lock(mu_);
  Unsend(accounts_, sent_accounts_, core::KeyOf(hash));
}

void Ledger::AccountReported(const std::string& hash) {
  std::lock_guard lock(mu_);
  sent_accounts_.erase(core::KeyOf(hash));
}

// The report may or may not have arrived, and sending the bytes again could count them twice. They
// leave the ledger and are only added to a total.
void Ledger::AccountOutcomeUnknown(const std::string& hash) {
  std::lock_guard lock(mu_);
  auto sent = sent_accounts_.find(core::KeyOf(hash));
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

// Goes straight to the unknown totals, not to the sent maps, so no later outcome can make these
// bytes pending again.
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
    const client::AccountList& listed) {
  std::vector<Dropped> dropped;
  auto now = clock_();
  std::lock_guard lock(mu_);
  // Texts of keys that no entry holds any more.
  for (auto it = texts_.begin(); it != texts_.end();) {
    // Step on before the erase, which invalidates the iterator of the erased entry.
    auto current = it++;
    const core::Key& key = current->first;
    if (!accounts_.contains(key) && !late_.contains(key) &&
        !sent_accounts_.contains(key)) {
      texts_.erase(current);
    }
  }
  // Only after the pass over texts_, which is needed even when no account is pending.
  if (accounts_.empty()) return dropped;
  absl::flat_hash_set<core::Key> keys;
  keys.reserve(listed.size());
  for (size_t i = 0; i < listed.size(); ++i) {
    keys.insert(core::KeyOf(listed.hash(i)));
  }
  for (auto it = accounts_.begin(); it != accounts_.end();) {
    auto current = it++;
    const auto& [key, pending] = *current;
    if (keys.contains(key) || in_flight_.contains(key) ||
        now - pending.since < kKeep) {
      continue;
    }
    // The key and bytes are references into the entry, so they are copied out before it is erased.
    dropped.push_back({TextOf(key), static_cast<double>(pending.bytes)});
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
    // Unlike accounts, users are never claimed, so there is no flight to check: a name that was
    // read or a young entry is enough to stay.
    if (read.contains(name) || now - pending.since < kKeep) continue;
    dropped.push_back({name, pending.bytes});
    users_.erase(current);
  }
  return dropped;
}

// Counts only what waits in accounts_ and users_; bytes in late_ or already sent are not included.
Ledger::Totals Ledger::PendingTotals() const {
  Totals totals;
  std::lock_guard lock(mu_);
  for (const auto& [hash, pending] : accounts_) {
    totals.account_bytes += static_cast<double>(pending.bytes);
  }
  for (const auto& [name, pending] : users_) totals.user_bytes += pending.bytes;
  return totals;
}

// Late bytes are merged into a copy, so the ledger itself stays as it is. Entries carry an age
// instead of a time, because a steady clock's values mean nothing to another run.
Ledger::Entries Ledger::ExportPending() const {
  Entries entries;
  const auto now = clock_();
  std::lock_guard lock(mu_);
  // Bytes waiting for an account in flight are kept with its entry.
  Accounts accounts = accounts_;
  for (const auto& [key, late] : late_) {
    auto [it, added] = accounts.try_emplace(key, late);
    if (!added) Merge(it->second, late);
  }
  entries.accounts.reserve(accounts.size());
  for (const auto& [key, pending] : accounts) {
    entries.accounts.push_back(
        {TextOf(key), static_cast<double>(pending.bytes), now - pending.since});
  }
  entries.users.reserve(users_.size());
  for (const auto& [name, pending] : users_) {
    entries.users.push_back({name, pending.bytes, now - pending.since});
  }
  for (const auto& [key, sent] : sent_accounts_) {
    entries.sent_accounts.push_back(
        {TextOf(key), static_cast<double>(sent.bytes), now - sent.since});
  }
  for (const auto& [name, sent] : sent_users_) {
    entries.sent_users.push_back({name, sent.bytes, now - sent.since});
  }
  return entries;
}

// Turns each age back into a time on this run's clock, so an entry an hour old stays an hour old.
// An entry with the same key is replaced, not added to, so this belongs before new bytes are
// recorded. The sent lists are not read here.
void Ledger::ImportPending(const Entries& entries) {
  const auto now = clock_();
  std::lock_guard lock(mu_);
  for (const Entry& e : entries.accounts) {
    accounts_[KeyFor(e.key)] = {BytesOf(e.bytes), now - e.age};
  }
  for (const Entry& e : entries.users) {
    users_[e.key] = {e.bytes, now - e.age};
  }
}

}  // namespace api
