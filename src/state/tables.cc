/*
 * Creates the database's tables and loads their rows into memory. Prepare has to succeed first,
 * since the other functions query the tables it makes. ReadPending serves both the pending and the
 * sent rows, which share their first four columns. ReadState fills the State and the Mirror from
 * the same rows, so the two start out equal, while SettleSent empties `sent` into `unknown`.
 */
#include "state/tables.h"

#include "absl/strings/str_cat.h"
#include "state/sql.h"

namespace state {
namespace {

// The script is its own transaction, so `meta` exists only if the other tables do too, which is
// what Prepare's test relies on. `unknown` has no primary key: one owner and key may be logged
// there many times, while `pending` and `sent` hold one row for each pair.
constexpr const char* kSchema = R"sql(
BEGIN IMMEDIATE;
CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
INSERT INTO meta VALUES ('application', 'tarn state'), ('schema', '1');
CREATE TABLE pending(
  owner TEXT NOT NULL, key TEXT NOT NULL, bytes REAL NOT NULL,
  since_unix_ms INTEGER NOT NULL, PRIMARY KEY (owner, key)) WITHOUT ROWID;
CREATE TABLE sent(
  owner TEXT NOT NULL, key TEXT NOT NULL, bytes REAL NOT NULL,
  since_unix_ms INTEGER NOT NULL, batch INTEGER NOT NULL,
  PRIMARY KEY (owner, key)) WITHOUT ROWID;
CREATE TABLE unknown(
  owner TEXT NOT NULL, key TEXT NOT NULL, bytes REAL NOT NULL,
  since_unix_ms INTEGER NOT NULL, logged_unix_ms INTEGER NOT NULL);
CREATE TABLE sessions(
  name TEXT NOT NULL, since_seconds INTEGER NOT NULL,
  since_nanos INTEGER NOT NULL, sent REAL NOT NULL, received REAL NOT NULL,
  PRIMARY KEY (name, since_seconds, since_nanos)) WITHOUT ROWID;
CREATE TABLE counters(
  core TEXT NOT NULL, key TEXT NOT NULL, value INTEGER NOT NULL,
  PRIMARY KEY (core, key)) WITHOUT ROWID;
CREATE TABLE cores(name TEXT PRIMARY KEY) WITHOUT ROWID;
CREATE TABLE held(hash TEXT PRIMARY KEY) WITHOUT ROWID;
COMMIT;
)sql";

// The query must yield owner, key, bytes and since_unix_ms in that order. Pass both mirrors or
// neither: only by_account is tested for null. An owner other than "account" is filed under users.
absl::Status ReadPending(sqlite3* db, const char* query,
                         std::vector<Pending>* accounts,
                         std::vector<Pending>* users,
                         Rows<PendingRow>* by_account,
                         Rows<PendingRow>* by_user) {
  sql::Statement rows(db, query);
  while (rows.Step()) {
    Pending p{rows.Text(1), rows.Real(2), rows.Int(3)};
    const bool account = rows.Text(0) == kAccount;
    // The mirror copies from p before the push_back below moves its key away.
    if (by_account != nullptr) {
      (account ? by_account : by_user)
          ->Set(p.key, {p.bytes, p.since_unix_ms}, 0);
    }
    (account ? accounts : users)->push_back(std::move(p));
  }
  // Step returns false both at the end and on an error; the status tells them apart.
  return rows.status();
}

}  // namespace

int64_t UnixMs(std::chrono::system_clock::time_point t) {
  // The cast drops the fraction of a millisecond: 1.9999 s gives 1999.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             t.time_since_epoch())
      .count();
}

absl::Status Prepare(sqlite3* db) {
  {
    sql::Statement wal(db, "PRAGMA journal_mode = WAL");
    if (!wal.Step()) return wal.status();
    // SQLite answers with the mode now in force and may keep another one without an error; an
    // in-memory database answers "memory".
    if (wal.Text(0) != "wal") {
      return absl::FailedPreconditionError(
          absl::StrCat("journal mode ", wal.Text(0), " instead of wal"));
    }
  }
  if (absl::Status s = sql::Exec(db, "PRAGMA synchronous = FULL"); !s.ok()) {
    return s;
  }
  {
    sql::Statement tables(
        db, "SELECT count(*) FROM sqlite_schema WHERE name = 'meta'");
    if (!tables.Step()) return tables.status();
    // An existing `meta` means the schema was committed earlier, and creating the tables again
    // would fail.
    if (tables.Int(0) > 0) return absl::OkStatus();
  }
  absl::Status made = sql::Exec(db, kSchema);
  // A statement that fails after BEGIN can leave the transaction open on this connection. The
  // rollback's own result is dropped, because `made` already holds the first error and there may
  // be nothing to roll back.
  if (!made.ok()) (void)sql::Exec(db, "ROLLBACK");
  return made;
}

absl::Status ReadSent(sqlite3* db, Opened* opened) {
  Rows<PendingRow>* none = nullptr;
  return ReadPending(
      db, "SELECT owner, key, bytes, since_unix_ms FROM sent ORDER BY key",
      &opened->sent_accounts, &opened->sent_users, none, none);
}

absl::Status SettleSent(sqlite3* db, Opened* opened,
                        std::chrono::system_clock::time_point now) {
  // The rows are read out first, since the DELETE below empties the table. With none, no write
  // lock is taken.
  if (absl::Status read = ReadSent(db, opened); !read.ok()) return read;
  if (opened->sent_accounts.empty() && opened->sent_users.empty()) {
    return absl::OkStatus();
  }
  if (absl::Status s = sql::Exec(db, "BEGIN IMMEDIATE"); !s.ok()) return s;
  // The parameter fills logged_unix_ms, the fifth column. Each later step runs only if the one
  // before succeeded, so a failed copy never reaches the DELETE, and the rollback leaves the rows
  // in `sent`.
  sql::Statement move(db,
                      "INSERT INTO unknown SELECT owner, key, bytes, "
                      "since_unix_ms, ? FROM sent");
  absl::Status moved = move.Bind(1, UnixMs(now)).Run();
  if (moved.ok()) moved = sql::Exec(db, "DELETE FROM sent");
  if (moved.ok()) moved = sql::Exec(db, "COMMIT");
  if (!moved.ok()) (void)sql::Exec(db, "ROLLBACK");
  return moved;
}

// Stops at the first error, with `state` and `mirror` filled up to that point; they are usable
// only when the result is OK.
absl::Status ReadState(sqlite3* db, State* state, Mirror* mirror,
                       uint64_t* batch) {
  absl::Status read = ReadPending(
      db, "SELECT owner, key, bytes, since_unix_ms FROM pending ORDER BY key",
      &state->accounts, &state->users, &mirror->pending_accounts,
      &mirror->pending_users);
  if (!read.ok()) return read;
  sql::Statement sessions(db,
                          "SELECT name, since_seconds, since_nanos, sent, "
                          "received FROM sessions");
  while (sessions.Step()) {
    Session s{sessions.Text(0), sessions.Int(1),
              static_cast<int32_t>(sessions.Int(2)), sessions.Real(3),
              sessions.Real(4)};
    mirror->sessions.Set(SessionKey(s.name, s.since_seconds, s.since_nanos),
                         {s.sent, s.received}, 0);
    state->sessions.push_back(std::move(s));
  }
  if (!sessions.status().ok()) return sessions.status();
  sql::Statement held(db, "SELECT hash FROM held");
  while (held.Step()) {
    state->held.push_back(held.Text(0));
    mirror->held.Set(state->held.back(), {}, 0);
  }
  if (!held.status().ok()) return held.status();
  // Every core whose counters are known, also one that holds none.
  sql::Statement cores(db, "SELECT name FROM cores ORDER BY name");
  while (cores.Step()) {
    state->counters.push_back({cores.Text(0), {}});
    mirror->cores.Set(state->counters.back().core, {}, 0);
  }
  if (!cores.status().ok()) return cores.status();
  sql::Statement counters(
      db, "SELECT core, key, value FROM counters ORDER BY core");
  // A merge of two lists sorted by core name, so `core` only moves forward. With cores a and c and
  // counter rows for a, b and c, the row for b moves on to c, finds no match and is skipped; the
  // row for c then matches. Without both ORDER BY clauses, rows would be lost.
  auto core = state->counters.begin();
  while (counters.Step()) {
    const std::string name = counters.Text(0);
    while (core != state->counters.end() && core->core < name) ++core;
    if (core == state->counters.end() || core->core != name) continue;
    Counter c{counters.Text(1), counters.Int(2)};
    mirror->counters[name].Set(c.key, c.value, 0);
    core->counters.push_back(std::move(c));
  }
  if (!counters.status().ok()) return counters.status();
  // The column is TEXT, and SQLite converts it on reading: "17" gives 17. A new database has no
  // such row, which gives batch 0 and an OK status.
  sql::Statement last(db, "SELECT value FROM meta WHERE key = 'batch'");
  *batch = last.Step() ? static_cast<uint64_t>(last.Int(0)) : 0;
  return last.status();
}

}  // namespace state
