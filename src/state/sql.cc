/*
 * Turns SQLite result codes into absl statuses and runs prepared statements that report through
 * them. A failed prepare stays in the statement, and Run and Step return it before they use the
 * null handle.
 */
#include "state/sql.h"

namespace state::sql {

absl::Status Error(sqlite3* db, int code) {
  const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  // The low byte is the primary code, so extended codes keep their class: SQLITE_IOERR_READ is
  // 266, and 266 & 0xFF is 10, SQLITE_IOERR.
  const absl::StatusCode status_code =
      (code & 0xFF) == SQLITE_FULL || (code & 0xFF) == SQLITE_IOERR
          ? absl::StatusCode::kResourceExhausted
      : (code & 0xFF) == SQLITE_CORRUPT || (code & 0xFF) == SQLITE_NOTADB
          ? absl::StatusCode::kDataLoss
          : absl::StatusCode::kInternal;
  return absl::Status(status_code, message ? message : "unknown error");
}

absl::Status Exec(sqlite3* db, const char* text) {
  const int code = sqlite3_exec(db, text, nullptr, nullptr, nullptr);
  return code == SQLITE_OK ? absl::OkStatus() : Error(db, code);
}

Statement::Statement(sqlite3* db, const char* text) : db_(db) {
  const int code = sqlite3_prepare_v2(db, text, -1, &stmt_, nullptr);
  if (code != SQLITE_OK) prepared_ = Error(db, code);
}

absl::Status Statement::Run() {
  if (!prepared_.ok()) return prepared_;
  const int code = sqlite3_step(stmt_);
  // Without the reset the statement could not be bound again; clearing makes forgotten parameters
  // NULL, not the last run's values.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  if (code == SQLITE_DONE || code == SQLITE_ROW) return absl::OkStatus();
  return Error(db_, code);
}

bool Statement::Step() {
  if (!prepared_.ok()) {
    status_ = prepared_;
    return false;
  }
  const int code = sqlite3_step(stmt_);
  if (code == SQLITE_ROW) return true;
  if (code != SQLITE_DONE) status_ = Error(db_, code);
  return false;
}

std::string Statement::Text(int column) const {
  const auto* text =
      reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // Asked after the text call, which may convert the value and change its length.
  const int size = sqlite3_column_bytes(stmt_, column);
  return text ? std::string(text, size) : std::string();
}

}  // namespace state::sql
