// What answers /auth while the cache service cannot be reached
// (auth.fallback): the accounts that a lookup would accept, as the last
// successful account list had them. Only their digests are kept, never a
// password: an account passes when its hash (the digest of its username
// and password) is among them.
//
// Thread-safety: every method may be called from any thread. Update swaps
// in a whole new set; readers keep the one they took.
#ifndef TARN_API_LOGINS_H_
#define TARN_API_LOGINS_H_

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_set.h"
#include "api/core/core.h"
#include "cache/client/account_list.h"

namespace api {

class LoginList {
 public:
  // `max_age` 0: off (Update keeps nothing, Verdict never answers).
  explicit LoginList(std::chrono::nanoseconds max_age);

  bool enabled() const { return max_age_.count() > 0; }
  // A successful account list, asked for at `taken`.
  void Update(const client::AccountList& list,
              std::chrono::steady_clock::time_point taken =
                  std::chrono::steady_clock::now());

  struct Verdict {
    bool accepted = false;
    std::chrono::nanoseconds age{0};  // of the list that answered
  };
  // The list's answer for the account hash `key`; none when off, when no
  // list came yet, or when the last one is older than the setting.
  std::optional<Verdict> Answer(const core::Key& key) const;

  // An outage begins at the first answer from the list and ends at the
  // next answer of the service: true only for the first one.
  bool AnsweringFromList() { return !from_list_.exchange(true); }
  // Read first: every /auth answer calls it, and a store would take the
  // flag's cache line from the other threads each time.
  void ServiceAnswered() {
    if (from_list_.load(std::memory_order_relaxed)) from_list_.store(false);
  }

 private:
  using Accepted = absl::flat_hash_set<core::Key>;
  const std::chrono::nanoseconds max_age_;
  mutable std::mutex mu_;
  std::shared_ptr<const Accepted> accepted_ ABSL_GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point taken_ ABSL_GUARDED_BY(mu_);
  std::atomic<bool> from_list_{false};
};

}  // namespace api

#endif  // TARN_API_LOGINS_H_
