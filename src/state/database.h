// The state database: what tarn keeps across restarts, in one SQLite file
// (WAL journal, synchronous=FULL, mode 0600) at metrics.stateFile.
//
// A commit writes a whole State in one transaction, but only the rows that
// differ from the last committed one (kept in memory as a mirror): at 100,000
// accounts a tick whose few counters moved writes a few rows. Once Commit has
// returned OK the state survives a kill or a power cut; when it fails nothing
// of it was written, the database holds the last committed state, and the
// caller must not act on the new one (see the metering: reports are held back).
//
// Open never overwrites a file it cannot use. A corrupt file, one that is
// not tarn's (no `meta` table naming it) or one of a newer schema is moved
// aside (PATH.unusable-TIME, its WAL beside it) and a new database starts;
// a state file of the earlier hand-written formats (1 to 3) is imported
// once and kept aside as PATH.format-N-TIME.
//
// Tables (schema 1):
//   meta(key, value)            application 'tarn state', schema '1'
//   pending(owner, key, bytes, since_unix_ms)   owner 'account' or 'user'
//   sent(owner, key, bytes, since_unix_ms, batch)  reports sent, unanswered
//   unknown(owner, key, bytes, logged_unix_ms)  outcomes never known
//   sessions(name, since_seconds, since_nanos, sent, received)
//   counters(core, key, value)  the cores' counters as last read
//   cores(name)                 cores whose counters are known (also none)
//   held(hash)                  accounts whose users the cores may hold
//
// Thread-safety: every method may be called from any thread; one lock.
#ifndef TARN_STATE_DATABASE_H_
#define TARN_STATE_DATABASE_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "state/state.h"

struct sqlite3;

namespace state {

inline constexpr int kSchemaVersion = 1;

class Mirror;

// What Open found at the path.
struct Opened {
  // The state to start from: the database's, or an imported file's.
  State state;
  // Reports the database held as sent (unanswered when tarn stopped): moved
  // to `unknown` by Open, before anything else; never to be sent again.
  std::vector<Pending> sent_accounts;
  std::vector<Pending> sent_users;
  // Set when the file at the path could not be used: why, where it went,
  // and a count of what it held when that could be read. tarn then starts
  // with every live counter as a starting point.
  std::string unusable;
  std::string moved_to;
  std::string held;
  // Set also when the database was started after one moved aside and no
  // commit has followed (tarn stopped before its first): the live counters
  // are still to be taken as they are.
  bool starting_point = false;
  // Set when a state file of format 1 to 3 was imported; moved_to says
  // where it is kept.
  int imported_format = 0;
};

// What the database at `path` holds now, its sent rows included, read
// without changing anything (for tools and tests; tarn itself uses Open).
absl::StatusOr<State> ReadDatabase(const std::string& path);

class Database {
 public:
  // Opens (or creates) the database at `path`; `now` names a file moved
  // aside. Errors: the file cannot be opened, created or moved aside (the
  // message names the path); nothing at the path has been changed then.
  static absl::StatusOr<std::unique_ptr<Database>> Open(
      const std::string& path, std::chrono::system_clock::time_point now,
      Opened* opened);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Makes `state` the committed state in one transaction, writing only the
  // rows that changed, and appends `unknown_accounts`/`unknown_users` (new
  // outcomes, not a state) to the unknown table. On error (prefixed with
  // "state database PATH: ") nothing changed.
  struct Unknowns {
    std::vector<Pending> accounts;
    std::vector<Pending> users;
  };
  absl::Status Commit(const State& state, const Unknowns& unknowns = {});

  // Commits done and rows written since Open, and the time they took.
  struct Counts {
    uint64_t commits = 0;
    uint64_t rows = 0;
    std::chrono::nanoseconds time{0};
  };
  Counts counts() const;
  const std::string& path() const { return path_; }

 private:
  // Makes the database that replaces what Open moves aside, whole, at
  // `fresh`: its schema, the starting-point mark of a file that could not
  // be used, or the state of an imported file.
  static absl::Status MakeReplacement(
      const std::string& fresh, const Opened& opened,
      const std::optional<State>& imported,
      std::chrono::system_clock::time_point now);
  Database(std::string path, sqlite3* db);
  // Makes the mirror again from the committed rows.
  absl::Status Reload() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const std::string path_;
  mutable std::mutex mu_;
  sqlite3* const db_ ABSL_GUARDED_BY(mu_);
  std::unique_ptr<Mirror> mirror_ ABSL_GUARDED_BY(mu_);
  uint64_t batch_ ABSL_GUARDED_BY(mu_) = 0;  // of the last sent rows
  uint32_t gen_ ABSL_GUARDED_BY(mu_) = 0;
  // The meta row 'starting_point' is still to be deleted by a commit.
  bool starting_point_ ABSL_GUARDED_BY(mu_) = false;
  bool mirror_stale_ ABSL_GUARDED_BY(mu_) = false;  // a reload failed
  Counts counts_ ABSL_GUARDED_BY(mu_);
};

}  // namespace state

#endif  // TARN_STATE_DATABASE_H_
