// What tarn keeps across restarts, and the file that holds it.
//
// The metering keeps three things between ticks that a restart must not
// lose: the OpenVPN session counters last read (without them, the first
// reading after a start counts every live session's whole counters again),
// the traffic whose usage report failed, and the accounts the cores hold. This module knows only its own plain
// records; the agent and the OpenVPN reader convert to and from them.
//
// The file is small and cheap to write: a fixed header (magic, format
// version, payload length, CRC-32 of the payload), then the records packed
// with varint lengths and little-endian doubles. It is replaced atomically
// (a temporary file beside it, fsync, rename, fsync of the folder), mode
// 0600.
//
// Thread-safety: the functions keep no state and may be called from any
// thread; two Saves to one path at the same time are the caller's fault.
#ifndef TARN_STATE_STATE_H_
#define TARN_STATE_STATE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace state {

// The counters last read for one OpenVPN session.
struct Session {
  std::string name;           // common name
  int64_t since_seconds = 0;  // connection instant as the reader keys it
  int32_t since_nanos = 0;
  double sent = 0;      // bytes sent to the client
  double received = 0;  // bytes received from the client
};

// Unreported traffic of one user.
struct Pending {
  std::string key;  // account hash or OpenVPN common name
  double bytes = 0;
  // Wall-clock time (ms since the Unix epoch) at which its oldest
  // unreported byte was read; wall clock, so that time spent stopped counts.
  int64_t since_unix_ms = 0;
};

// One user's traffic counter (uplink plus downlink) as last read.
struct Counter {
  std::string key;  // account hash
  int64_t value = 0;
};

// The counters last read from one core, named by its API address.
struct CoreCounters {
  std::string core;
  std::vector<Counter> counters;
};

struct State {
  std::vector<Session> sessions;
  std::vector<Pending> accounts;  // by account hash
  std::vector<Pending> users;     // by common name
  // Accounts whose users the cores may hold: the cores outlive tarn, so an
  // account that leaves the list while tarn is stopped is still removed.
  std::vector<std::string> held;
  // Usage reports sent whose answer had not come when the file was
  // written: after a restart nobody knows whether they were applied.
  std::vector<Pending> sent_accounts;
  std::vector<Pending> sent_users;
  // The traffic counters last read from each core, when its counters are
  // read without reset: the next reading bills the difference.
  std::vector<CoreCounters> counters;
};

// The format version this build writes; it reads this one and older.
inline constexpr uint32_t kFormatVersion = 3;
// The largest file Load reads (about 40 bytes go to one entry).
inline constexpr uint64_t kMaxFileSize = uint64_t{1} << 30;

// The file's bytes.
std::string Encode(const State& state);

// Reads Encode's bytes. Errors, with the reason as the message:
// - DataLoss for an empty, truncated or corrupt text ("empty", "truncated",
//   "not a state file", "checksum mismatch", "corrupt: ...");
// - FailedPrecondition for a newer format version ("format version N is
//   newer than this build reads (3)").
absl::StatusOr<State> Decode(std::string_view bytes);

// Writes the file atomically, mode 0600: PATH.tmp is written and synced,
// renamed over PATH, and the folder synced. On failure PATH is untouched
// and the error names the step ("write PATH.tmp: ...").
absl::Status Save(const std::string& path, const State& state);

// Reads the file at `path`. NotFound when there is none (a first start);
// otherwise an error of the reading, or Decode's error, prefixed with
// "state file PATH: ".
absl::StatusOr<State> Load(const std::string& path);

// Makes a rename in the folder of `path` durable (fsync of the folder).
absl::Status SyncFolder(const std::string& path);

}  // namespace state

#endif  // TARN_STATE_STATE_H_
