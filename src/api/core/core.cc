/*
 * Turns account hashes and credentials into fixed-size keys and digests, and builds whole-account
 * operations out of the driver's one-slot calls. An addition or removal puts the served slots in
 * order and hands them to a Sequence, whose steps call the driver one after another. The blocking
 * forms start their asynchronous counterpart and wait for its callback. Queries that a driver does
 * not override answer UNIMPLEMENTED at once.
 */
#include "api/core/core.h"

#include <openssl/evp.h>

#include <future>
#include <memory>
#include <utility>

#include "text/hex.h"

namespace core {
namespace {

// FNV-1a, 64 bits: small, and the same in every build.
class Digest {
 public:
  Digest& Add(std::string_view bytes) {
    // The length first, so that two fields never run into each other.
    AddNumber(bytes.size());
    for (char c : bytes) Byte(static_cast<uint8_t>(c));
    return *this;
  }
  // Shifting takes the lowest byte first on every machine, so the digest does not depend on the
  // platform's byte order.
  Digest& AddNumber(uint64_t n) {
    for (int i = 0; i < 8; ++i) Byte(static_cast<uint8_t>(n >> (8 * i)));
    return *this;
  }
  uint64_t value() const { return value_ == 0 ? 1 : value_; }

 private:
  void Byte(uint8_t b) {
    // The product wraps modulo 2^64, as FNV expects. Changing the order of these two steps would
    // change every digest already kept in the state file.
    value_ ^= b;
    value_ *= 0x100000001b3ULL;
  }
  uint64_t value_ = 0xcbf29ce484222325ULL;
};

// Starts `operation` with a callback that hands its result over, and waits.
template <typename Result, typename Start>
Result Wait(Start start) {
  // Shared because std::function needs a copyable callback and a promise can only be moved. The
  // callback's copy also keeps the promise alive while set_value finishes, even if the waiting
  // thread has already returned.
  auto promise = std::make_shared<std::promise<Result>>();
  std::future<Result> result = promise->get_future();
  start([promise](Result value) { promise->set_value(std::move(value)); });
  return result.get();
}

// Runs `step` for each slot in turn, each once the previous one has ended;
// `done` gets the status of the last one (OK when there is none).
class Sequence : public std::enable_shared_from_this<Sequence> {
 public:
  using Step = std::function<void(Slot, StatusFunc)>;
  Sequence(std::vector<Slot> slots, Step step, StatusFunc done)
      : slots_(std::move(slots)), step_(std::move(step)), done_(std::move(done)) {}

  // Each callback holds a reference to the sequence, which nothing else owns once the first call
  // returns. An error does not stop the remaining slots; its status is replaced by the next one.
  // No lock is needed, since a step starts only after the previous one has ended.
  void Next() {
    if (next_ == slots_.size()) return done_(std::move(last_));
    // The index advances before the step runs, because a step may complete on this same thread and
    // re-enter Next.
    step_(slots_[next_++], [self = shared_from_this()](absl::Status status) {
      self->last_ = std::move(status);
      self->Next();
    });
  }

 private:
  const std::vector<Slot> slots_;
  const Step step_;
  const StatusFunc done_;
  size_t next_ = 0;
  absl::Status last_;
};

// The result follows `order`, not `served`: Trojan and VMess served, with kRemoveOrder, come out
// as VMess, Trojan. Slots that are not served are left out.
std::vector<Slot> Ordered(const std::vector<Slot>& served,
                          const std::array<Slot, kSlots>& order) {
  std::vector<Slot> slots;
  for (Slot slot : order) {
    for (Slot s : served) {
      if (s == slot) slots.push_back(slot);
    }
  }
  return slots;
}

}  // namespace

Key KeyOf(std::string_view hash) {
  Key key{};
  if (IsHashText(hash)) {
    for (size_t i = 0; i < key.size(); ++i) {
      // Two digits make one byte, the high one first: "a3" becomes 10 * 16 + 3 = 163.
      key[i] = static_cast<uint8_t>(text::LowerHexValue(hash[2 * i]) * 16 +
                                    text::LowerHexValue(hash[2 * i + 1]));
    }
    return key;
  }
  unsigned int size = 0;
  unsigned char digest[EVP_MAX_MD_SIZE];
  // MD5 through EVP cannot fail short of memory exhaustion; the zero key
  // then stands in.
  if (EVP_Digest(hash.data(), hash.size(), digest, &size, EVP_md5(),
                 nullptr) == 1 &&
      size == key.size()) {
    std::copy(digest, digest + size, key.begin());
  }
  return key;
}

bool IsHashText(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    // Upper-case digits are refused because HashText writes lower case and could not give the same
    // text back.
    if (text::LowerHexValue(c) < 0) return false;
  }
  return true;
}

std::string HashText(const Key& key) {
  return text::LowerHex(key.data(), key.size());
}

const char* SlotName(Slot slot) {
  switch (slot) {
    case Slot::kShadowsocks:
      return "shadowsocks";
    case Slot::kTrojan:
      return "trojan";
    case Slot::kVmess:
      return "vmess";
    case Slot::kVless:
      return "vless";
  }
  return "unknown";
}

std::optional<Key> UuidBytes(std::string_view id) {
  // As a core reads an id of this length: what follows the fifth group is
  // ignored.
  if (id.size() < 32 || id.size() > 36) return std::nullopt;
  Key bytes{};
  size_t at = 0;
  size_t out = 0;
  for (size_t digits : {8, 4, 4, 4, 12}) {
    if (at < id.size() && id[at] == '-') ++at;
    // `at` never passes the end, so the subtraction cannot wrap. The length check above is not
    // enough: 32 characters that include four hyphens leave only 8 for the last group of 12, and
    // are refused here.
    if (id.size() - at < digits) return std::nullopt;
    for (size_t i = 0; i < digits; i += 2) {
      const int high = text::HexValue(id[at + i]);
      const int low = text::HexValue(id[at + i + 1]);
      if (high < 0 || low < 0) return std::nullopt;
      bytes[out++] = static_cast<uint8_t>(high * 16 + low);
    }
    at += digits;
  }
  return bytes;
}

uint64_t SlotData(Slot slot, const proto::Account& account) {
  return SlotData(slot, account.uuid(), account.password(), account.port());
}

uint64_t SlotData(Slot slot, std::string_view uuid, std::string_view password,
                  int64_t port) {
  Digest digest;
  // The slot's number goes in first, so one password used for Trojan and Shadowsocks, or one id
  // for VMess and VLESS, is digested from different input. Renumbering the enum would change the
  // stored digests.
  digest.AddNumber(static_cast<uint64_t>(slot));
  switch (slot) {
    case Slot::kShadowsocks:
      digest.Add(password).AddNumber(static_cast<uint64_t>(port));
      break;
    case Slot::kTrojan:
      digest.Add(password);
      break;
    case Slot::kVmess:
    case Slot::kVless:
      if (std::optional<Key> id = UuidBytes(uuid)) {
        digest.Add(std::string_view(reinterpret_cast<const char*>(id->data()),
                                    id->size()));
      } else {
        // An id that is not a UUID is digested as written, so here a different spelling does count
        // as different data.
        digest.Add(uuid);
      }
      break;
  }
  return digest.value();
}

void Core::AddUserAsync(const proto::Account& account, StatusFunc done) {
  // Copied because later slots start after this call may have returned, when the caller's account
  // may be gone. The driver is captured as a plain pointer and must outlive the operation.
  auto held = std::make_shared<proto::Account>(account);
  std::make_shared<Sequence>(
      Ordered(Slots(), kAddOrder),
      [this, held](Slot slot, StatusFunc step) {
        AddAsync(slot, *held, std::move(step));
      },
      std::move(done))
      ->Next();
}

void Core::RemoveUserAsync(const std::string& hash, StatusFunc done) {
  std::make_shared<Sequence>(
      Ordered(Slots(), kRemoveOrder),
      [this, hash](Slot slot, StatusFunc step) {
        RemoveAsync(slot, hash, std::move(step));
      },
      std::move(done))
      ->Next();
}

absl::Status Core::AddUser(const proto::Account& account) {
  // Capturing by reference works because Wait does not return before `done` has run.
  return Wait<absl::Status>(
      [&](StatusFunc done) { AddUserAsync(account, std::move(done)); });
}

absl::Status Core::RemoveUser(const std::string& hash) {
  return Wait<absl::Status>(
      [&](StatusFunc done) { RemoveUserAsync(hash, std::move(done)); });
}

int64_t Core::GetStats(const std::string& hash) {
  return Wait<int64_t>(
      [&](BytesFunc done) { GetStatsAsync(hash, std::move(done)); });
}

void Core::QueryTrafficAsync(size_t, TrafficQuery, ReadingFunc done) {
  // Runs `done` on the caller's thread before returning, with no traffic read.
  done({absl::UnimplementedError("the core driver cannot query traffic"), {}});
}

void Core::UptimeAsync(size_t, UptimeFunc done) {
  done(absl::UnimplementedError("the core driver cannot tell its uptime"));
}

void Core::ListSlotAsync(size_t, Slot, HeldFunc done) {
  done(absl::UnimplementedError("the core cannot tell what it holds"));
}

Reading Core::QueryTraffic(size_t shard, TrafficQuery query) {
  return Wait<Reading>([&](ReadingFunc done) {
    QueryTrafficAsync(shard, query, std::move(done));
  });
}

absl::StatusOr<uint32_t> Core::Uptime(size_t shard) {
  return Wait<absl::StatusOr<uint32_t>>(
      [&](UptimeFunc done) { UptimeAsync(shard, std::move(done)); });
}

absl::StatusOr<std::vector<HeldUser>> Core::ListSlot(size_t shard, Slot slot) {
  return Wait<absl::StatusOr<std::vector<HeldUser>>>(
      [&](HeldFunc done) { ListSlotAsync(shard, slot, std::move(done)); });
}

}  // namespace core
