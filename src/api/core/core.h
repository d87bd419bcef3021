// The agent's view of the proxy cores.
//
// Every operation is asynchronous: it starts the requests and returns at
// once; `done` runs exactly once when the operation has ended, on a thread
// of the gRPC library or on the caller's (when nothing could be sent). A
// slow or stopped core therefore holds no thread of the caller. `done` must
// not block. The synchronous forms wait for `done` and are meant for
// callers that own a thread of their own (the event loop, tests).
//
// Thread-safety: every method may be called from any thread at once, also
// for the same account; implementations keep no per-call state between
// operations.
#ifndef TARN_API_CORE_CORE_H_
#define TARN_API_CORE_CORE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "service.pb.h"

namespace core {

using StatusFunc = std::function<void(absl::Status)>;
using BytesFunc = std::function<void(int64_t)>;
// Bytes (uplink plus downlink) per account hash.
using Traffic = absl::flat_hash_map<std::string, int64_t>;
using TrafficFunc = std::function<void(absl::StatusOr<Traffic>)>;
// Seconds since a core started.
using UptimeFunc = std::function<void(absl::StatusOr<uint32_t>)>;

// Abstract so that the agent can run without a core driver and be tested
// against a double.
class Core {
 public:
  virtual ~Core() = default;

  // Makes the account's user present on its core for every configured
  // protocol; `done` gets the error of the last step that ran.
  virtual void AddUserAsync(const proto::Account& account, StatusFunc done) = 0;
  // Removes the user from every configured protocol on its core.
  virtual void RemoveUserAsync(const std::string& hash, StatusFunc done) = 0;
  // Whether the failure of an addition (a removal) says only that the user
  // was there (gone) already, so that the wanted state holds.
  virtual bool AlreadyPresent(const absl::Status& status) const {
    return false;
  }
  virtual bool AlreadyAbsent(const absl::Status& status) const { return false; }
  // The user's bytes (uplink plus downlink) since the previous call for the
  // hash. Never fails: what cannot be read counts as 0.
  virtual void GetStatsAsync(const std::string& hash, BytesFunc done) = 0;
  // How many cores the users are spread over, and the one that carries a
  // user, counted from 0. Callers that run many operations keep a bounded
  // number per core, so that a core that stops answering holds up only the
  // users it carries.
  virtual size_t Shards() const { return 1; }
  virtual size_t ShardOf(const std::string& hash) const { return 0; }
  // Every user's bytes on core `shard` since the previous call, read and
  // reset in one request; an error leaves the counters untouched. A hash
  // whose counters the core does not hold is absent.
  virtual void QueryTrafficAsync(size_t shard, TrafficFunc done);
  // How long core `shard` has run; a lower answer than before means that
  // it restarted (and lost its users).
  virtual void UptimeAsync(size_t shard, UptimeFunc done);
  // Releases every endpoint connection; requests in flight end with
  // CANCELLED. Returns the last endpoint's result.
  virtual absl::Status Close() = 0;

  // The same operations, waiting for their end. Never call them from a
  // `done` callback.
  absl::Status AddUser(const proto::Account& account);
  absl::Status RemoveUser(const std::string& hash);
  int64_t GetStats(const std::string& hash);
  absl::StatusOr<Traffic> QueryTraffic(size_t shard);
  absl::StatusOr<uint32_t> Uptime(size_t shard);
};

}  // namespace core

#endif  // TARN_API_CORE_CORE_H_
