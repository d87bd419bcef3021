// The database's schema and the steps on its tables that Open runs.
#ifndef TARN_STATE_TABLES_H_
#define TARN_STATE_TABLES_H_

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <string_view>

#include "absl/status/status.h"
#include "state/database.h"
#include "state/mirror.h"

namespace state {

inline constexpr std::string_view kApplication = "tarn state";
inline constexpr std::string_view kAccount = "account";
inline constexpr std::string_view kUser = "user";

// WAL journal, synchronous=FULL, and the tables when the database has none.
absl::Status Prepare(sqlite3* db);
// Moves every sent row to `unknown` in one transaction, handing them to
// `opened` to be logged.
absl::Status SettleSent(sqlite3* db, Opened* opened,
                        std::chrono::system_clock::time_point now);
// Reads the sent rows into `opened`.
absl::Status ReadSent(sqlite3* db, Opened* opened);
// Reads the committed state into `state` and `mirror`; `batch` gets the
// highest batch number used.
absl::Status ReadState(sqlite3* db, State* state, Mirror* mirror,
                       uint64_t* batch);

int64_t UnixMs(std::chrono::system_clock::time_point t);

}  // namespace state

#endif  // TARN_STATE_TABLES_H_
