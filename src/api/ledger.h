// What the metering loop remembers between ticks: which accounts have a
// metering task queued or running, the traffic that was read but whose
// usage report failed, so that the next report of that user carries it,
// and the bytes of the reports under way, until their answer.
//
// Pending traffic is kept in bytes (core counters as integers, OpenVPN
// counters as floats) and scaled once, when it is reported. An entry lives
// until a report takes it (then its bytes are sent until the answer, and
// come back only if the report surely was not applied), or until its user
// is no longer listed (account) or read (OpenVPN common name) and nothing
// has been reported for a day: then it is dropped and handed back to be
// logged. So the ledger holds at most one pending and one sent entry per
// user.
//
// Thread-safety: every method may be called from any thread; one lock
// guards the whole state. The in-flight set makes sure that only one task
// touches an account's entry at a time.
#ifndef TARN_API_LEDGER_H_
#define TARN_API_LEDGER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "api/core/core.h"
#include "cache/client/account_list.h"

namespace api {

// Byte counts never wrap: a sum past the largest count stays there, and a
// count read back from a double (the state file) is clamped into range.
int64_t AddBytes(int64_t a, int64_t b);
int64_t BytesOf(double bytes);

class Ledger {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // How long unreported traffic of a user who has left is kept.
  static constexpr std::chrono::hours kKeep{24};

  // clock: the steady clock when empty.
  explicit Ledger(Clock clock = {});

  // Marks every account of `accounts` that has no task in flight as in
  // flight and returns their indices in the list. `accounts` may be null
  // (no list this tick).
  std::vector<uint32_t> Claim(const client::AccountList* accounts);
  // Ends the account's flight; true when a final reading asked for
  // meanwhile (ClaimFinal) is due now, the account claimed again for it.
  bool Release(const std::string& hash);
  // Claims the account for its final reading: true when it was not in
  // flight; otherwise false, and its release hands the reading on.
  bool ClaimFinal(const std::string& hash);
  bool InFlight(const std::string& hash) const;

  // Pending bytes of an account (0 when none).
  int64_t AccountPending(const std::string& hash) const;
  // A report of the account is about to be sent: its pending bytes and
  // `fresh` ones leave the pending entry and are held as sent until the
  // answer; the sum is what the report carries.
  int64_t AccountSend(const std::string& hash, int64_t fresh);
  // The report failed without being applied: its bytes wait again.
  void AccountFailed(const std::string& hash);
  void AccountReported(const std::string& hash);
  // Traffic read for an account outside its own report (a core's batched
  // reading holds every user's bytes): added to its pending bytes. While
  // the account's task is in flight the bytes wait beside its entry and
  // join it at Release, so the task's own outcome cannot overwrite them.
  void AccountAdd(const std::string& hash, int64_t bytes);
  // The report may have been applied though it failed: its bytes are
  // dropped, so nothing can be billed twice, and counted in
  // UnknownOutcomeBytes.
  void AccountOutcomeUnknown(const std::string& hash);

  // The same for OpenVPN common names.
  double UserPending(const std::string& name) const;
  double UserSend(const std::string& name, double fresh);
  void UserFailed(const std::string& name);
  void UserReported(const std::string& name);
  void UserOutcomeUnknown(const std::string& name);
  // Reports sent before a restart whose answer never came: counted as
  // unknown outcomes, and their bytes never sent again.
  void SentBeforeRestart(double account_bytes, double user_bytes);
  // Bytes dropped since start because their report's outcome was unknown,
  // core accounts and OpenVPN common names apart.
  struct Unknown {
    double account_bytes = 0;
    double user_bytes = 0;
  };
  Unknown UnknownOutcomeBytes() const;
  // Pending bytes in all, core accounts and OpenVPN common names apart
  // (one pass over the entries, under the lock).
  struct Totals {
    double account_bytes = 0;
    double user_bytes = 0;
  };
  Totals PendingTotals() const;
  // Common names with pending traffic.
  std::vector<std::string> PendingUsers() const;

  struct Dropped {
    std::string key;
    double bytes;
  };
  // Drops the pending traffic of accounts that are neither listed nor in
  // flight and have had nothing reported for kKeep.
  std::vector<Dropped> SweepAccounts(const client::AccountList& listed);
  // Drops the pending traffic of common names absent from `read` that have
  // had nothing reported for kKeep.
  std::vector<Dropped> SweepUsers(const absl::flat_hash_set<std::string>& read);

  // Pending traffic as plain entries, to be kept across a restart. The age
  // is how long ago its oldest unreported byte was read.
  struct Entry {
    std::string key;
    double bytes = 0;  // an account's bytes are whole numbers
    std::chrono::nanoseconds age{0};
  };
  struct Entries {
    std::vector<Entry> accounts;  // by account hash
    std::vector<Entry> users;     // by common name
    // Bytes of reports sent and not yet answered.
    std::vector<Entry> sent_accounts;
    std::vector<Entry> sent_users;
  };
  Entries ExportPending() const;
  // Puts exported pending entries back, each replacing any entry of its
  // key; their ages go on from where they were. Sent entries are not
  // imported (see SentBeforeRestart). The in-flight set is untouched.
  void ImportPending(const Entries& entries);

 private:
  template <typename Bytes>
  struct Pending {
    Bytes bytes = 0;
    // When the oldest unreported byte was read.
    std::chrono::steady_clock::time_point since;
  };

  using Accounts = absl::flat_hash_map<core::Key, Pending<int64_t>>;

  // The key of an account's hash; the text of a hash that its key cannot
  // give back (see core::KeyOf) is kept in `texts_`.
  core::Key KeyFor(const std::string& hash) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  std::string TextOf(const core::Key& key) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Adds `add` to `into` (saturating), keeping the older `since`.
  static void Merge(Pending<int64_t>& into, const Pending<int64_t>& add);
  static void Merge(Pending<double>& into, const Pending<double>& add);
  // Moves `key`'s pending entry and `fresh` bytes into `sent`.
  template <typename Key, typename Bytes>
  Bytes Send(absl::flat_hash_map<Key, Pending<Bytes>>& pending,
             absl::flat_hash_map<Key, Pending<Bytes>>& sent, const Key& key,
             Bytes fresh) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Moves `key`'s sent entry back into `pending`: its report failed unapplied.
  template <typename Key, typename Bytes>
  void Unsend(absl::flat_hash_map<Key, Pending<Bytes>>& pending,
              absl::flat_hash_map<Key, Pending<Bytes>>& sent, const Key& key)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const Clock clock_;
  mutable std::mutex mu_;
  // By key: one entry per listed account, 16 bytes each.
  absl::flat_hash_set<core::Key> in_flight_ ABSL_GUARDED_BY(mu_);
  // Accounts in flight whose final reading waits for their release.
  absl::flat_hash_set<core::Key> final_ ABSL_GUARDED_BY(mu_);
  Accounts accounts_ ABSL_GUARDED_BY(mu_);
  // AccountAdd's bytes of accounts in flight, until Release.
  Accounts late_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<std::string, Pending<double>> users_ ABSL_GUARDED_BY(mu_);
  // Bytes of the reports under way, by account and by common name.
  Accounts sent_accounts_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<core::Key, std::string> texts_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<std::string, Pending<double>> sent_users_
      ABSL_GUARDED_BY(mu_);
  Unknown unknown_ ABSL_GUARDED_BY(mu_);
};

}  // namespace api

#endif  // TARN_API_LEDGER_H_
