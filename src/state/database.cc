// Commits: the rows that differ from the mirror, in one transaction; the
// mirror follows only once the transaction is durable.
#include "state/database.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "state/mirror.h"
#include "state/sql.h"
#include "state/tables.h"

namespace state {
namespace {

// The writes of one commit, run inside its transaction.
class Writes {
 public:
  Writes(sqlite3* db, uint64_t batch) : db_(db), batch_(batch) {}

  // Binds in the column order of the table, since the INSERT names no columns.
  absl::Status Pending(std::string_view owner, const state::Pending& p) {
    sql::Statement& s =
        Get(pending_put_, "INSERT OR REPLACE INTO pending VALUES (?, ?, ?, ?)");
    return Count(s.Bind(1, owner)
                     .Bind(2, p.key)
                     .Bind(3, p.bytes)
                     .Bind(4, p.since_unix_ms)
                     .Run());
  }
  // The mirror's row has no batch number, so a sent row whose bytes and time stay the same is not
  // rewritten and keeps the number of the commit that last wrote it.
  absl::Status Sent(std::string_view owner, const state::Pending& p) {
    sql::Statement& s =
        Get(sent_put_, "INSERT OR REPLACE INTO sent VALUES (?, ?, ?, ?, ?)");
    return Count(s.Bind(1, owner)
                     .Bind(2, p.key)
                     .Bind(3, p.bytes)
                     .Bind(4, p.since_unix_ms)
                     .Bind(5, static_cast<int64_t>(batch_))
                     .Run());
  }
  absl::Status Delete(std::string_view table, std::string_view owner,
                      std::string_view key) {
    // A table name cannot be a bound parameter, so it goes into the text, and each of the two
    // tables needs its own slot: Get looks at the text only while the slot is empty.
    auto& slot = table == "sent" ? sent_del_ : pending_del_;
    const std::string text =
        "DELETE FROM " + std::string(table) + " WHERE owner = ? AND key = ?";
    return Count(Get(slot, text.c_str()).Bind(1, owner).Bind(2, key).Run());
  }
  absl::Status Session(const state::Session& s) {
    return Count(Get(session_put_,
                     "INSERT OR REPLACE INTO sessions VALUES (?, ?, ?, ?, ?)")
                     .Bind(1, s.name)
                     .Bind(2, s.since_seconds)
                     .Bind(3, int64_t{s.since_nanos})
                     .Bind(4, s.sent)
                     .Bind(5, s.received)
                     .Run());
  }
  absl::Status DeleteSession(const std::string& key) {
    std::string name;
    int64_t seconds = 0;
    int32_t nanos = 0;
    if (!SplitSessionKey(key, &name, &seconds, &nanos)) return absl::OkStatus();
    return Count(Get(session_del_,
                     "DELETE FROM sessions WHERE name = ? AND "
                     "since_seconds = ? AND since_nanos = ?")
                     .Bind(1, name)
                     .Bind(2, seconds)
                     .Bind(3, int64_t{nanos})
                     .Run());
  }
  absl::Status Counter(std::string_view core, const state::Counter& c) {
    return Count(
        Get(counter_put_, "INSERT OR REPLACE INTO counters VALUES (?, ?, ?)")
            .Bind(1, core)
            .Bind(2, c.key)
            .Bind(3, c.value)
            .Run());
  }
  absl::Status DeleteCounter(std::string_view core, std::string_view key) {
    return Count(
        Get(counter_del_, "DELETE FROM counters WHERE core = ? AND key = ?")
            .Bind(1, core)
            .Bind(2, key)
            .Run());
  }
  absl::Status Held(std::string_view hash, bool present) {
    auto& slot = present ? held_put_ : held_del_;
    return Count(Get(slot, present ? "INSERT OR IGNORE INTO held VALUES (?)"
                                   : "DELETE FROM held WHERE hash = ?")
                     .Bind(1, hash)
                     .Run());
  }
  absl::Status Core(std::string_view name, bool present) {
    auto& slot = present ? core_put_ : core_del_;
    return Count(Get(slot, present ? "INSERT OR IGNORE INTO cores VALUES (?)"
                                   : "DELETE FROM cores WHERE name = ?")
                     .Bind(1, name)
                     .Run());
  }
  absl::Status Unknown(std::string_view owner, const state::Pending& p,
                       int64_t now) {
    return Count(Get(unknown_, "INSERT INTO unknown VALUES (?, ?, ?, ?, ?)")
                     .Bind(1, owner)
                     .Bind(2, p.key)
                     .Bind(3, p.bytes)
                     .Bind(4, p.since_unix_ms)
                     .Bind(5, now)
                     .Run());
  }
  absl::Status Batch() {
    return Count(
        Get(batch_put_, "INSERT OR REPLACE INTO meta VALUES ('batch', ?)")
            .Bind(1, static_cast<int64_t>(batch_))
            .Run());
  }
  uint64_t rows() const { return rows_; }

 private:
  // Prepares on first use, so a commit that changes nothing in a table skips its statement. Later
  // calls ignore `text`: a slot must always be given the same SQL.
  sql::Statement& Get(std::unique_ptr<sql::Statement>& slot, const char* text) {
    if (!slot) slot = std::make_unique<sql::Statement>(db_, text);
    return *slot;
  }
  // Counts statements that succeeded, not rows touched: a DELETE that matches nothing counts as
  // well.
  absl::Status Count(absl::Status s) {
    if (s.ok()) ++rows_;
    return s;
  }
  sqlite3* const db_;
  const uint64_t batch_;
  uint64_t rows_ = 0;
  std::unique_ptr<sql::Statement> pending_put_, pending_del_, sent_put_,
      sent_del_, session_put_, session_del_, counter_put_, counter_del_,
      held_put_, held_del_, core_put_, core_del_, unknown_, batch_put_;
};

// Writes the rows of `entries` that differ from `rows`, and deletes those
// it no longer holds. The mirror follows each write at once: a commit that
// fails has the mirror read again from the database (see Commit).
absl::Status PendingTable(Writes& w, std::string_view table,
                          std::string_view owner,
                          const std::vector<Pending>& entries,
                          Rows<PendingRow>& rows, uint32_t gen) {
  for (const Pending& p : entries) {
    const PendingRow row{p.bytes, p.since_unix_ms};
    // Changed also marks the row as seen, so it must run for unchanged entries too, or the pass
    // below would delete them. With a=5 and b=7 in the mirror and entries a=5 and c=1, a is
    // skipped, c is written and b is deleted: two writes.
    if (!rows.Changed(p.key, row, gen)) continue;
    absl::Status s = table == "sent" ? w.Sent(owner, p) : w.Pending(owner, p);
    if (!s.ok()) return s;
    // Changed cannot mark a missing row; Set adds it under `gen`, which keeps it out of the
    // deletions. For a key listed twice the last value stands.
    rows.Set(p.key, row, gen);
  }
  // ForUnseen cannot be stopped, so the check turns the calls after a failure into no-ops and the
  // first error is the one returned.
  absl::Status deleted;
  rows.ForUnseen(gen, [&](const std::string& key) {
    if (deleted.ok()) deleted = w.Delete(table, owner, key);
  });
  // Erasing waits until ForUnseen has finished walking the maps and every delete has succeeded.
  if (deleted.ok()) rows.EraseUnseen(gen);
  return deleted;
}

// Works as PendingTable does, but the start time is part of the key: a session of the same name
// with a new start is another row, and the old one goes once it is no longer listed.
absl::Status Sessions(Writes& w, const std::vector<Session>& sessions,
                      Rows<SessionRow>& rows, uint32_t gen) {
  for (const Session& s : sessions) {
    const std::string key = SessionKey(s.name, s.since_seconds, s.since_nanos);
    const SessionRow row{s.sent, s.received};
    if (!rows.Changed(key, row, gen)) continue;
    if (absl::Status st = w.Session(s); !st.ok()) return st;
    rows.Set(key, row, gen);
  }
  absl::Status deleted;
  rows.ForUnseen(gen, [&](const std::string& key) {
    if (deleted.ok()) deleted = w.DeleteSession(key);
  });
  if (deleted.ok()) rows.EraseUnseen(gen);
  return deleted;
}

// A table of keys alone: `write(key, present)` adds or deletes one.
template <typename Write>
absl::Status Keys(const std::vector<std::string>& keys, Rows<Unit>& rows,
                  uint32_t gen, Write write) {
  for (const std::string& key : keys) {
    // Unit values are always equal, so Changed is true only for a key the mirror lacks.
    if (!rows.Changed(key, {}, gen)) continue;
    if (absl::Status s = write(key, true); !s.ok()) return s;
    rows.Set(key, {}, gen);
  }
  absl::Status deleted;
  rows.ForUnseen(gen, [&](const std::string& key) {
    if (deleted.ok()) deleted = write(key, false);
  });
  if (deleted.ok()) rows.EraseUnseen(gen);
  return deleted;
}

// The core names are stored apart from the counters, so a core listed with no counters still
// leaves a row.
absl::Status Counters(Writes& w, const std::vector<CoreCounters>& cores,
                      Mirror& mirror, uint32_t gen) {
  std::vector<std::string> names;
  for (const CoreCounters& core : cores) names.push_back(core.core);
  absl::Status known = Keys(names, mirror.cores, gen,
                            [&w](const std::string& name, bool present) {
                              return w.Core(name, present);
                            });
  if (!known.ok()) return known;
  // Every core's rows made first: references into the map stay valid.
  for (const CoreCounters& core : cores) mirror.counters[core.core];
  for (const CoreCounters& core : cores) {
    Rows<int64_t>& rows = mirror.counters[core.core];
    for (const Counter& c : core.counters) {
      if (!rows.Changed(c.key, c.value, gen)) continue;
      if (absl::Status s = w.Counter(core.core, c); !s.ok()) return s;
      rows.Set(c.key, c.value, gen);
    }
  }
  // A core no longer kept has all of its rows unseen.
  for (auto& [core, rows] : mirror.counters) {
    absl::Status deleted;
    rows.ForUnseen(gen, [&, name = core](const std::string& key) {
      if (deleted.ok()) deleted = w.DeleteCounter(name, key);
    });
    if (!deleted.ok()) return deleted;
    // Only rows are erased: a dropped core's own entry stays in the map, empty, and costs later
    // commits no writes.
    rows.EraseUnseen(gen);
  }
  return absl::OkStatus();
}

}  // namespace

Database::Database(std::string path, sqlite3* db)
    : path_(std::move(path)), db_(db), mirror_(std::make_unique<Mirror>()) {}

Database::~Database() {
  std::lock_guard lock(mu_);
  sqlite3_close_v2(db_);
}

absl::Status Database::Commit(const State& state, const Unknowns& unknowns) {
  const auto started = std::chrono::steady_clock::now();
  // Open asks SQLite for a connection without its own mutex, so this lock is what keeps two
  // threads off the handle; it is held for the whole transaction.
  std::lock_guard lock(mu_);
  // A generation per attempt (0 marks the rows read at open): a failed
  // attempt's marks never count for the next one.
  if (++gen_ == 0) ++gen_;
  const uint32_t gen = gen_;
  if (mirror_stale_) {
    // A failure here returns before the transaction starts and leaves the flag set, so the next
    // commit tries the reload again.
    if (absl::Status reloaded = Reload(); !reloaded.ok()) {
      return absl::Status(
          reloaded.code(),
          absl::StrCat("state database ", path_, ": ", reloaded.message()));
    }
    mirror_stale_ = false;
  }
  // The number is provisional: `batch_` moves only after COMMIT, so a failed commit's number is
  // used again.
  Writes w(db_, batch_ + 1);
  // IMMEDIATE takes the write lock now, so another writer shows up here and not halfway through
  // the rows. From here `s` holds the first error, and the later writes are skipped once it is
  // set.
  absl::Status s = sql::Exec(db_, "BEGIN IMMEDIATE");
  if (s.ok()) {
    s = PendingTable(w, "pending", kAccount, state.accounts,
                     mirror_->pending_accounts, gen);
  }
  if (s.ok()) {
    s = PendingTable(w, "pending", kUser, state.users, mirror_->pending_users,
                     gen);
  }
  const uint64_t before_sent = w.rows();
  if (s.ok()) {
    s = PendingTable(w, "sent", kAccount, state.sent_accounts,
                     mirror_->sent_accounts, gen);
  }
  if (s.ok()) {
    s = PendingTable(w, "sent", kUser, state.sent_users, mirror_->sent_users,
                     gen);
  }
  // Any write to the sent rows makes a new batch, a deletion included. If the pending rows took 3
  // writes and one sent row follows, the count goes from 3 to 4 and the new number is stored; with
  // none it stays 3 and the old number is kept.
  const bool new_batch = w.rows() > before_sent;
  if (s.ok() && new_batch) s = w.Batch();
  if (s.ok()) s = Sessions(w, state.sessions, mirror_->sessions, gen);
  if (s.ok()) {
    s = Keys(state.held, mirror_->held, gen,
             [&w](const std::string& hash, bool present) {
               return w.Held(hash, present);
             });
  }
  if (s.ok()) s = Counters(w, state.counters, *mirror_, gen);
  // The unknown outcomes bypass the mirror and are plain inserts sharing one time. A failed commit
  // rolls them back too, so a retry has to be given them again.
  const int64_t now = UnixMs(std::chrono::system_clock::now());
  for (const Pending& p : unknowns.accounts) {
    if (s.ok()) s = w.Unknown(kAccount, p, now);
  }
  for (const Pending& p : unknowns.users) {
    if (s.ok()) s = w.Unknown(kUser, p, now);
  }
  // Deleting the mark in the same transaction ties it to the first state: both become durable or
  // neither does.
  if (s.ok() && starting_point_) {
    s = sql::Exec(db_, "DELETE FROM meta WHERE key = 'starting_point'");
  }
  if (s.ok()) s = sql::Exec(db_, "COMMIT");
  if (!s.ok()) {
    (void)sql::Exec(db_, "ROLLBACK");
    // The mirror took this commit's rows: it is made again from what the
    // database holds, now or before the next commit.
    mirror_stale_ = !Reload().ok();
    return absl::Status(
        s.code(), absl::StrCat("state database ", path_, ": ", s.message()));
  }
  starting_point_ = false;
  if (new_batch) ++batch_;
  ++counts_.commits;
  counts_.rows += w.rows();
  counts_.time += std::chrono::steady_clock::now() - started;
  return absl::OkStatus();
}

// Fills a new mirror and swaps it in only when the whole read succeeded, so `mirror_` is never
// left half filled. The state and batch number read along the way are dropped: `batch_` already
// holds the last committed number.
absl::Status Database::Reload() {
  auto mirror = std::make_unique<Mirror>();
  State ignored;
  uint64_t batch = 0;
  absl::Status read = ReadState(db_, &ignored, mirror.get(), &batch);
  if (read.ok()) mirror_ = std::move(mirror);
  return read;
}

Database::Counts Database::counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

}  // namespace state
