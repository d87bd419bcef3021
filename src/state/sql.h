// Small helpers over SQLite's C interface: statements that finalize
// themselves, errors as statuses with the library's own message.
#ifndef TARN_STATE_SQL_H_
#define TARN_STATE_SQL_H_

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace state::sql {

// The status of SQLite result `code` on `db`, with its message.
absl::Status Error(sqlite3* db, int code);
// Runs statements that return no rows.
absl::Status Exec(sqlite3* db, const char* text);

class Statement {
 public:
  Statement(sqlite3* db, const char* text);
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  const absl::Status& prepared() const { return prepared_; }
  Statement& Bind(int i, std::string_view text) {
    sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Bind(int i, int64_t value) {
    sqlite3_bind_int64(stmt_, i, value);
    return *this;
  }
  Statement& Bind(int i, double value) {
    sqlite3_bind_double(stmt_, i, value);
    return *this;
  }
  // Runs a statement that returns no rows, then resets it for the next.
  absl::Status Run();
  // Steps to the next row: true for one, false at the end or on an error
  // (then status() says which).
  bool Step();
  const absl::Status& status() const { return status_; }
  std::string Text(int column) const;
  int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
  double Real(int column) const { return sqlite3_column_double(stmt_, column); }

 private:
  sqlite3* const db_;
  sqlite3_stmt* stmt_ = nullptr;
  absl::Status prepared_;
  absl::Status status_;
};

}  // namespace state::sql

#endif  // TARN_STATE_SQL_H_
