// Opening the database: what is at the path decides whether it is used,
// imported or moved aside. Nothing here overwrites a file it cannot use.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "state/database.h"
#include "state/mirror.h"
#include "state/sql.h"
#include "state/tables.h"

namespace state {
namespace {

constexpr std::string_view kSqliteMagic("SQLite format 3\0", 16);
constexpr std::string_view kFileMagic = "TARNSTAT";

absl::Status PathError(std::string_view step, const std::string& path) {
  return absl::Status(
      absl::ErrnoToStatusCode(errno),
      std::string(step) + " " + path + ": " + std::strerror(errno));
}

// The first bytes of the file; NotFound when there is none.
absl::StatusOr<std::string> Head(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return absl::NotFoundError(path);
    return PathError("stat", path);
  }
  if (!S_ISREG(st.st_mode)) {
    return absl::FailedPreconditionError(
        absl::StrCat("state database ", path, ": not a regular file"));
  }
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return PathError("open", path);
  std::string head(16, '\0');
  const ssize_t n = pread(fd, head.data(), head.size(), 0);
  close(fd);
  if (n < 0) return PathError("read", path);
  head.resize(n);
  return head;
}

std::string Stamp(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm;
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

// Moves the file and its journal files to `to` (and `to`-wal, -shm).
absl::Status MoveAside(const std::string& path, const std::string& to) {
  if (rename(path.c_str(), to.c_str()) != 0) return PathError("rename", path);
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string from = path + suffix;
    if (rename(from.c_str(), (to + suffix).c_str()) != 0 && errno != ENOENT) {
      return PathError("rename", from);
    }
  }
  return absl::OkStatus();
}

// Removes the file and its journal files; none of them there is no error.
absl::Status RemoveWithJournals(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = path + suffix;
    if (unlink(file.c_str()) != 0 && errno != ENOENT) {
      return PathError("remove", file);
    }
  }
  return absl::OkStatus();
}

absl::Status CreateFile(const std::string& path) {
  const int fd = open(
      path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return PathError("create", path);
  close(fd);
  return absl::OkStatus();
}

struct Handle {
  sqlite3* db = nullptr;
  ~Handle() { sqlite3_close_v2(db); }
  sqlite3* Release() { return std::exchange(db, nullptr); }
};

absl::Status OpenHandle(const std::string& path, Handle* handle) {
  const int code = sqlite3_open_v2(
      path.c_str(), &handle->db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
      nullptr);
  if (code != SQLITE_OK) return sql::Error(handle->db, code);
  sqlite3_extended_result_codes(handle->db, 1);
  return absl::OkStatus();
}

// Why the open database is not one this build can use; OK when it is
// (`empty` set for a database with no tables at all). `held` gets what it
// holds, when that can be read.
absl::Status Check(sqlite3* db, bool* empty, std::string* held) {
  {
    sql::Statement check(db, "PRAGMA quick_check");
    if (!check.Step()) {
      return absl::DataLossError(absl::StrCat(
          "corrupt: ",
          check.status().ok() ? "no answer" : check.status().message()));
    }
    if (const std::string answer = check.Text(0); answer != "ok") {
      return absl::DataLossError("corrupt: " + answer);
    }
  }
  std::vector<std::string> tables;
  sql::Statement list(db,
                      "SELECT name FROM sqlite_schema WHERE type = 'table' "
                      "ORDER BY name");
  while (list.Step()) tables.push_back(list.Text(0));
  if (!list.status().ok()) {
    return absl::DataLossError(
        absl::StrCat("corrupt: ", list.status().message()));
  }
  *empty = tables.empty();
  if (*empty) return absl::OkStatus();
  *held = absl::StrCat("tables ", absl::StrJoin(tables, ", "));
  sql::Statement meta(db, "SELECT value FROM meta WHERE key = 'application'");
  if (!meta.Step() || meta.Text(0) != kApplication) {
    return absl::FailedPreconditionError("not tarn's state database");
  }
  sql::Statement schema(db, "SELECT value FROM meta WHERE key = 'schema'");
  const int64_t version = schema.Step() ? schema.Int(0) : 0;
  if (version > kSchemaVersion) {
    return absl::FailedPreconditionError(
        absl::StrCat("schema ", version, " is newer than this build reads (",
                     kSchemaVersion, ")"));
  }
  if (version < 1) return absl::DataLossError("corrupt: no schema version");
  return absl::OkStatus();
}

}  // namespace

absl::Status Database::MakeReplacement(const std::string& fresh,
                                       const Opened& opened,
                                       const std::optional<State>& imported,
                                       std::chrono::system_clock::time_point now) {
  if (absl::Status s = RemoveWithJournals(fresh); !s.ok()) return s;
  if (absl::Status s = CreateFile(fresh); !s.ok()) return s;
  {
    Handle handle;
    if (absl::Status s = OpenHandle(fresh, &handle); !s.ok()) return s;
    if (absl::Status s = Prepare(handle.db); !s.ok()) return s;
    // Until its first commit keeps the live counters as they are, every
    // start takes them as the starting point.
    if (!opened.unusable.empty()) {
      sql::Statement mark(handle.db,
                          "INSERT OR REPLACE INTO meta VALUES "
                          "('starting_point', ?)");
      if (absl::Status s = mark.Bind(1, opened.moved_to).Run(); !s.ok()) {
        return s;
      }
    }
  }  // closed: its journal is folded into the file
  if (!imported) return absl::OkStatus();
  // The old file's state, its sent reports kept as sent: the open of the
  // path that follows settles them as unknown outcomes, once.
  Opened inner;
  absl::StatusOr<std::unique_ptr<Database>> database =
      Open(fresh, now, &inner);
  if (!database.ok()) return database.status();
  return (*database)->Commit(*imported);
}

absl::StatusOr<std::unique_ptr<Database>> Database::Open(
    const std::string& path, std::chrono::system_clock::time_point now,
    Opened* opened) {
  *opened = Opened{};
  auto prefixed = [&path](const absl::Status& s) {
    return absl::Status(
        s.code(), absl::StrCat("state database ", path, ": ", s.message()));
  };
  // A replacement is made whole beside the path before the file there is
  // moved aside (see MakeReplacement). Found with no file at the path, a
  // start stopped between the two renames: it is the database. Found beside
  // a file, the start stopped before the move: it is made again.
  const std::string fresh = path + ".new";
  if (absl::StatusOr<std::string> ready = Head(fresh); ready.ok()) {
    if (absl::IsNotFound(Head(path).status())) {
      if (absl::Status s = MoveAside(fresh, path); !s.ok()) return s;
      if (absl::Status s = SyncFolder(path); !s.ok()) return s;
    } else if (absl::Status s = RemoveWithJournals(fresh); !s.ok()) {
      return s;
    }
  }
  absl::StatusOr<std::string> head = Head(path);
  if (!head.ok() && !absl::IsNotFound(head.status())) return head.status();
  std::optional<State> imported;
  if (head.ok() && head->starts_with(kFileMagic)) {
    absl::StatusOr<State> file = Load(path);
    if (file.ok()) {
      imported = std::move(*file);
      opened->imported_format = (*head)[8];
      opened->moved_to = absl::StrCat(path, ".format-", opened->imported_format,
                                      "-", Stamp(now));
    } else {
      opened->unusable = std::string(file.status().message());
    }
  } else if (head.ok() && !head->empty() && !head->starts_with(kSqliteMagic)) {
    opened->unusable = "not a state database";
  }

  Handle handle;
  if (head.ok() && head->starts_with(kSqliteMagic)) {
    bool empty = false;
    absl::Status usable = OpenHandle(path, &handle);
    if (usable.ok()) usable = Check(handle.db, &empty, &opened->held);
    if (!usable.ok()) {
      if (!absl::IsDataLoss(usable) && !absl::IsFailedPrecondition(usable)) {
        return prefixed(usable);  // cannot be read: an error, not its content
      }
      opened->unusable = std::string(usable.message());
      sqlite3_close_v2(handle.Release());
    }
  }
  if (!opened->unusable.empty()) {
    opened->moved_to = absl::StrCat(path, ".unusable-", Stamp(now));
  }
  if (!opened->moved_to.empty()) {
    // The new database, with its starting point or the imported state, is
    // whole before the old file leaves the path: a kill at any step leaves
    // one or the other there, never an empty database that would bill every
    // live counter again.
    if (absl::Status s = MakeReplacement(fresh, *opened, imported, now);
        !s.ok()) {
      return s;
    }
    if (absl::Status moved = MoveAside(path, opened->moved_to); !moved.ok()) {
      return moved;
    }
    if (absl::Status s = MoveAside(fresh, path); !s.ok()) return s;
    if (absl::Status s = SyncFolder(path); !s.ok()) return s;
    imported.reset();  // in the database now; its sent reports settle below
  }
  if (handle.db == nullptr) {
    if (!head.ok()) {
      if (absl::Status created = CreateFile(path); !created.ok())
        return created;
    }
    if (absl::Status s = OpenHandle(path, &handle); !s.ok()) return prefixed(s);
  }
  // A file made by an earlier build or by hand keeps its mode otherwise;
  // SQLite gives the journal files the database's mode.
  if (chmod(path.c_str(), 0600) != 0) return PathError("chmod", path);
  if (absl::Status s = Prepare(handle.db); !s.ok()) return prefixed(s);

  auto database =
      std::unique_ptr<Database>(new Database(path, handle.Release()));
  {
    std::lock_guard lock(database->mu_);
    absl::Status loaded = SettleSent(database->db_, opened, now);
    if (loaded.ok()) {
      loaded = ReadState(database->db_, &opened->state, database->mirror_.get(),
                         &database->batch_);
    }
    if (!loaded.ok()) return prefixed(loaded);
    // Until the first commit keeps the live counters as they are now, a
    // restart must take them as the starting point again.
    if (!opened->unusable.empty()) {
      sql::Statement mark(database->db_,
                          "INSERT OR REPLACE INTO meta VALUES "
                          "('starting_point', ?)");
      if (absl::Status s = mark.Bind(1, opened->moved_to).Run(); !s.ok()) {
        return prefixed(s);
      }
    }
    sql::Statement marked(
        database->db_,
        "SELECT count(*) FROM meta WHERE key = 'starting_point'");
    if (!marked.Step()) return prefixed(marked.status());
    database->starting_point_ = marked.Int(0) > 0;
    opened->starting_point = database->starting_point_;
  }
  return database;
}

absl::StatusOr<State> ReadDatabase(const std::string& path) {
  Handle handle;
  const int code =
      sqlite3_open_v2(path.c_str(), &handle.db,
                      SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (code != SQLITE_OK) return sql::Error(handle.db, code);
  State state;
  Mirror mirror;
  uint64_t batch = 0;
  if (absl::Status s = ReadState(handle.db, &state, &mirror, &batch); !s.ok()) {
    return s;
  }
  Opened sent;
  if (absl::Status s = ReadSent(handle.db, &sent); !s.ok()) return s;
  state.sent_accounts = std::move(sent.sent_accounts);
  state.sent_users = std::move(sent.sent_users);
  return state;
}

}  // namespace state
