// The session store: the counters last seen for every OpenVPN session, kept
// between readings of the status file, and the accounting that turns one
// reading into traffic per common name.
//
// Thread-safety: every public operation takes the store's own lock for its
// whole run; the lock can also be held from outside (Lock/TryLock/Unlock) to
// make several operations one step. No operation may be called by a thread
// that already holds the lock.
#ifndef TARN_API_OPENVPN_STATS_H_
#define TARN_API_OPENVPN_STATS_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "api/openvpn/parse.h"

namespace openvpn {

// A pair of byte counts.
struct sessionStats {
  double TransmitBytes = 0;  // bytes sent by the server to the client
  double ReceiveBytes = 0;   // bytes received by the server from the client
};

// Traffic since the previous reading, per common name.
using Usage = std::unordered_map<std::string, sessionStats>;

// The counters last read for one session, as kept across restarts.
struct SessionReading {
  std::string name;
  Instant since;
  sessionStats counters;
};

class stats {
 public:
  stats() = default;
  stats(const stats&) = delete;
  stats& operator=(const stats&) = delete;

  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION(mu_) { mu_.lock(); }
  bool TryLock() ABSL_EXCLUSIVE_TRYLOCK_FUNCTION(true, mu_) {
    return mu_.try_lock();
  }
  void Unlock() ABSL_UNLOCK_FUNCTION(mu_) { mu_.unlock(); }

  // Rows of the last reading whose client was not authenticated ("UNDEF"):
  // not billed to anyone.
  size_t Unauthenticated() const ABSL_LOCKS_EXCLUDED(mu_);

  // Stores both counters of a session, creating its entry when missing.
  void Set(std::string_view name, Instant since, sessionStats counters)
      ABSL_LOCKS_EXCLUDED(mu_);
  // The stored counters of a session; 0 and 0 when it has none.
  sessionStats Get(std::string_view name, Instant since) const
      ABSL_LOCKS_EXCLUDED(mu_);
  // Forgets a session; a common name left without sessions goes too.
  void Del(std::string_view name, Instant since) ABSL_LOCKS_EXCLUDED(mu_);
  // How many sessions the store holds.
  size_t Size() const ABSL_LOCKS_EXCLUDED(mu_);

  // Every session's counters, in no set order.
  std::vector<SessionReading> Readings() const ABSL_LOCKS_EXCLUDED(mu_);
  // Stores the counters of each session given (as Set does), so that the
  // next reading measures those sessions against them.
  void Restore(const std::vector<SessionReading>& readings)
      ABSL_LOCKS_EXCLUDED(mu_);

  // Accounts one whole status-file text of any version (see rows.h):
  // measures every client-list row against the stored counters and stores
  // the new ones, forgets every session the text does not show, and returns
  // the traffic per common name of the rows seen. Holds the lock
  // throughout, so the store moves from one reading to the next in one
  // step. A text in no known format is an error and changes nothing.
  //
  // A session is its common name and the instant it connected: in version 1
  // the local-time text read as UTC (see ParseConnectedSince); in versions
  // 2 and 3 the Unix time beside it, which stays the same for the life of a
  // connection and differs for a new one even after the server restarted
  // (the client ID starts again at 0 then), falling back to the text.
  absl::StatusOr<Usage> Account(std::string_view status)
      ABSL_LOCKS_EXCLUDED(mu_);

 private:
  struct Session {
    sessionStats counters;  // last seen in the file
    sessionStats traffic;   // of the reading that last showed it
    uint64_t seen = 0;      // that reading's number; 0 for never
  };
  using BySince = std::map<Instant, Session>;
  // Looks names up by string_view without building a string.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const {
      return std::hash<std::string_view>{}(s);
    }
  };
  using ByName =
      std::unordered_map<std::string, BySince, NameHash, std::equal_to<>>;

  Session& Find(std::string_view name, Instant since)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Measure(std::string_view name, Instant since, int64_t received,
               int64_t sent) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Usage SumAndForget() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  mutable std::mutex mu_;
  ByName sessions_ ABSL_GUARDED_BY(mu_);
  uint64_t reading_ ABSL_GUARDED_BY(mu_) = 0;
  size_t unauthenticated_ ABSL_GUARDED_BY(mu_) = 0;  // of the last reading
};

}  // namespace openvpn

#endif  // TARN_API_OPENVPN_STATS_H_
