// Traffic per OpenVPN common name, from the status file the server writes.
//
// The server lists every connected client with ever-growing byte counters;
// the reader remembers each session's counters (a session is a common name
// and its connected-since time) and hands back what moved since the
// previous reading.
//
// Thread-safety: GetStats belongs to one caller (the metering loop); the
// session store's own operations take its lock and may be called anywhere,
// but not while the calling thread holds the lock itself.
#ifndef TARN_API_OPENVPN_API_H_
#define TARN_API_OPENVPN_API_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "api/openvpn/parse.h"
#include "api/openvpn/snapshot.h"
#include "api/openvpn/stats.h"
#include "config/config.h"

namespace openvpn {

class API {
 public:
  // Reads the status file at `path`, with an empty session store. An empty
  // `path` switches the accounting off: GetStats then reads nothing and
  // returns an empty usage. The configuration is kept but not consulted.
  API(const config::Config& config, std::string path,
      SnapshotOptions snapshot = {});
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  // Reads the status file once and returns, per common name shown in its
  // client list, the traffic since the previous reading. On an error (the
  // file cannot be opened or read, or it kept changing while being read:
  // "status file changed while being read") nothing is returned and the
  // session store is left exactly as it was.
  absl::StatusOr<Usage> GetStats();

  // The session store; see stats.h. GetStats must not be called while the
  // calling thread holds the lock.
  void Lock() ABSL_NO_THREAD_SAFETY_ANALYSIS { stats_.Lock(); }
  bool TryLock() ABSL_NO_THREAD_SAFETY_ANALYSIS { return stats_.TryLock(); }
  void Unlock() ABSL_NO_THREAD_SAFETY_ANALYSIS { stats_.Unlock(); }
  void Set(std::string_view name, Instant since, sessionStats counters) {
    stats_.Set(name, since, counters);
  }
  sessionStats Get(std::string_view name, Instant since) const {
    return stats_.Get(name, since);
  }
  void Del(std::string_view name, Instant since) { stats_.Del(name, since); }
  size_t Size() const { return stats_.Size(); }
  // Rows of the last reading that named no authenticated client.
  size_t Unauthenticated() const { return stats_.Unauthenticated(); }
  // The store's sessions, to be kept across a restart, and back.
  std::vector<SessionReading> Readings() const { return stats_.Readings(); }
  void Restore(const std::vector<SessionReading>& readings) {
    stats_.Restore(readings);
  }

 private:
  stats stats_;
  const config::Config config_;
  const std::string path_;
  const SnapshotOptions snapshot_;
};

// Where the status file is read when the configuration names none.
inline constexpr char kDefaultStatusPath[] = "/stats.log";

// Makes a reader of the status file at `path` with an empty session store;
// an empty `path` makes a reader that is off (see API).
std::unique_ptr<API> New(const config::Config& config,
                         std::string path = kDefaultStatusPath);

}  // namespace openvpn

#endif  // TARN_API_OPENVPN_API_H_
