// The agent's view of the proxy cores.
//
// An account's presence on its core is made of up to four users, one per
// slot: its own Shadowsocks inbound and a user of each shared inbound
// (Trojan, VMess, VLESS). The driver adds and removes one slot at a time;
// the agent decides which slots to touch and in which order.
//
// Every operation is asynchronous: it starts the requests and returns at
// once; `done` runs exactly once when the operation has ended, on a thread
// of the gRPC library or on the caller's (when nothing could be sent). A
// slow or stopped core therefore holds no thread of the caller. `done` must
// not block. The synchronous forms wait for `done` and are meant for
// callers that own a thread of their own (tests, tools).
//
// Thread-safety: every method may be called from any thread at once, also
// for the same account; implementations keep no per-call state between
// operations.
#ifndef TARN_API_CORE_CORE_H_
#define TARN_API_CORE_CORE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "service.pb.h"

namespace core {

// An account hash as 16 bytes. The hashes of the cache service are 32
// lower-case hexadecimal digits (an MD5 digest); KeyOf reads them as the
// bytes they spell. Any other text gets the MD5 digest of its bytes, so that
// every text has a key; such keys cannot be turned back into their text
// (see IsHashText).
using Key = std::array<uint8_t, 16>;
Key KeyOf(std::string_view hash);
// Whether `text` is 32 lower-case hexadecimal digits: a hash whose key
// HashText turns back into it.
bool IsHashText(std::string_view text);
// The 32 lower-case hexadecimal digits of `key`.
std::string HashText(const Key& key);

// The users an account has on its core.
enum class Slot : uint8_t { kShadowsocks, kTrojan, kVmess, kVless };
inline constexpr size_t kSlots = 4;
// The order in which an addition makes the slots, and a removal unmakes
// them.
inline constexpr std::array<Slot, kSlots> kAddOrder = {
    Slot::kShadowsocks, Slot::kTrojan, Slot::kVmess, Slot::kVless};
inline constexpr std::array<Slot, kSlots> kRemoveOrder = {
    Slot::kVmess, Slot::kVless, Slot::kTrojan, Slot::kShadowsocks};
const char* SlotName(Slot slot);

// A stable digest (the same in every build and run: it is kept in the state
// file) of the account data that the user of `slot` is made from: the
// uuid for VMess and VLESS (as its 16 bytes when it is written as a UUID, so
// that any spelling of one id gives one digest), the password for Trojan,
// password and port for Shadowsocks. Never 0: 0 stands for data that cannot
// be compared.
uint64_t SlotData(Slot slot, const proto::Account& account);
uint64_t SlotData(Slot slot, std::string_view uuid, std::string_view password,
                  int64_t port);
// The 16 bytes of a VMess/VLESS id of 32 to 36 characters, read as a core
// reads it: five groups of 8, 4, 4, 4 and 12 hexadecimal digits, each after
// an optional "-", whatever follows the fifth group ignored; none for any
// other text.
std::optional<Key> UuidBytes(std::string_view id);

// One user a core holds in a slot, as the core tells it: its account's key
// and SlotData of what it was made from (0 when it cannot be told).
struct HeldUser {
  Key hash;
  uint64_t data = 0;
};

using StatusFunc = std::function<void(absl::Status)>;
using BytesFunc = std::function<void(int64_t)>;
// Bytes (uplink plus downlink) per account.
using Traffic = absl::flat_hash_map<Key, int64_t>;
// A traffic query of a whole core.
struct TrafficQuery {
  // Read and reset in one request; without, what the counters hold.
  bool reset = true;
  // Asked in sixteen pieces, one after another, by the first digit of the
  // account hash: a core of many users then answers in sixteen small
  // messages instead of one large one. Only users whose e-mail starts with
  // a lower-case hexadecimal digit (every account hash does) are read.
  bool in_pieces = false;
};
// What a traffic query read. After an error `traffic` still holds what the
// pieces before it read (and, with reset, reset); the pieces after it are
// not asked.
struct Reading {
  absl::Status status;
  Traffic traffic;
};
using ReadingFunc = std::function<void(Reading)>;
// Seconds since a core started.
using UptimeFunc = std::function<void(absl::StatusOr<uint32_t>)>;
using HeldFunc = std::function<void(absl::StatusOr<std::vector<HeldUser>>)>;

// Abstract so that the agent can run without a core driver and be tested
// against a double.
class Core {
 public:
  virtual ~Core() = default;

  // The slots the driver serves (those the configuration turns on), in
  // kAddOrder.
  virtual std::vector<Slot> Slots() const = 0;
  // Makes the account's user of `slot` present on its core. A Shadowsocks
  // slot of an account without a port sends nothing and succeeds.
  virtual void AddAsync(Slot slot, const proto::Account& account,
                        StatusFunc done) = 0;
  // Why the driver refuses, before any request is sent, to add `slot` for
  // an account of this uuid and port (a Shadowsocks port out of range, an id
  // that would crash a core); OK when it would send the request. AddAsync
  // ends such an addition at once with this error, prefixed by the hash.
  // Never names a secret.
  virtual absl::Status Refusal(Slot slot, std::string_view uuid,
                               int64_t port) const {
    return absl::OkStatus();
  }
  // Removes the user `hash` of `slot` from its core.
  virtual void RemoveAsync(Slot slot, const std::string& hash,
                           StatusFunc done) = 0;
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
  // Every user's bytes on core `shard`: with reset, since the previous
  // call (an error does not tell whether the core reset them: when the
  // answer is lost or refused on its way back, what it held is gone);
  // without, what the counters hold. A hash whose counters the core does
  // not hold is absent.
  virtual void QueryTrafficAsync(size_t shard, TrafficQuery query,
                                 ReadingFunc done);
  // How long core `shard` has run; a lower answer than before means that
  // it restarted (and lost its users).
  virtual void UptimeAsync(size_t shard, UptimeFunc done);
  // The users core `shard` holds in `slot` whose e-mail (own inbound: tag)
  // is an account hash; UNIMPLEMENTED when the core cannot tell.
  virtual void ListSlotAsync(size_t shard, Slot slot, HeldFunc done);
  // Releases every endpoint connection; requests in flight end with
  // CANCELLED. Returns the last endpoint's result.
  virtual absl::Status Close() = 0;

  // An account's whole addition: every served slot in kAddOrder, each once
  // the previous one has ended; `done` gets the error of the last one.
  void AddUserAsync(const proto::Account& account, StatusFunc done);
  // The whole removal, in kRemoveOrder; `done` gets the last error.
  void RemoveUserAsync(const std::string& hash, StatusFunc done);

  // The same operations, waiting for their end. Never call them from a
  // `done` callback.
  absl::Status AddUser(const proto::Account& account);
  absl::Status RemoveUser(const std::string& hash);
  int64_t GetStats(const std::string& hash);
  Reading QueryTraffic(size_t shard, TrafficQuery query = {});
  absl::StatusOr<uint32_t> Uptime(size_t shard);
  absl::StatusOr<std::vector<HeldUser>> ListSlot(size_t shard, Slot slot);
};

}  // namespace core

#endif  // TARN_API_CORE_CORE_H_
