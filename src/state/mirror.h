// The rows the database holds, kept in memory so that a commit writes only
// the rows that differ. An account hash (32 lower-case hexadecimal digits,
// nearly every key) is kept as its 16 bytes; any other text as itself.
#ifndef TARN_STATE_MIRROR_H_
#define TARN_STATE_MIRROR_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"

namespace state {

using Hash16 = std::array<uint8_t, 16>;
std::optional<Hash16> HashOf(std::string_view text);
std::string TextOf(const Hash16& hash);

// One table's rows by key. A commit marks every row it still holds with its
// generation; the rows left unmarked are the ones it deletes.
template <typename V>
class Rows {
 public:
  // Whether the row of `key` differs from `value` (a missing one does);
  // marks a present one as seen by commit `gen`.
  bool Changed(std::string_view key, const V& value, uint32_t gen) {
    Slot* slot = Find(key);
    if (slot == nullptr) return true;
    slot->gen = gen;
    return !(slot->value == value);
  }
  void Set(std::string_view key, const V& value, uint32_t gen) {
    if (auto hash = HashOf(key)) {
      hashes_[*hash] = {value, gen};
    } else {
      texts_[std::string(key)] = {value, gen};
    }
  }
  // Calls `f(key)` for every row that commit `gen` did not see.
  template <typename F>
  void ForUnseen(uint32_t gen, F f) const {
    for (const auto& [hash, slot] : hashes_) {
      if (slot.gen != gen) f(TextOf(hash));
    }
    for (const auto& [text, slot] : texts_) {
      if (slot.gen != gen) f(text);
    }
  }
  void EraseUnseen(uint32_t gen) {
    absl::erase_if(hashes_,
                   [gen](const auto& kv) { return kv.second.gen != gen; });
    absl::erase_if(texts_,
                   [gen](const auto& kv) { return kv.second.gen != gen; });
  }
  size_t size() const { return hashes_.size() + texts_.size(); }

 private:
  struct Slot {
    V value;
    uint32_t gen = 0;
  };
  Slot* Find(std::string_view key) {
    if (auto hash = HashOf(key)) {
      auto it = hashes_.find(*hash);
      return it == hashes_.end() ? nullptr : &it->second;
    }
    auto it = texts_.find(absl::string_view(key.data(), key.size()));
    return it == texts_.end() ? nullptr : &it->second;
  }
  absl::flat_hash_map<Hash16, Slot> hashes_;
  absl::flat_hash_map<std::string, Slot> texts_;
};

struct PendingRow {
  double bytes = 0;
  int64_t since_unix_ms = 0;
  bool operator==(const PendingRow&) const = default;
};
struct SessionRow {
  double sent = 0;
  double received = 0;
  bool operator==(const SessionRow&) const = default;
};
struct Unit {
  bool operator==(const Unit&) const = default;
};

// A session's key: name, seconds and nanoseconds, apart by NULs.
std::string SessionKey(std::string_view name, int64_t seconds, int32_t nanos);
bool SplitSessionKey(const std::string& key, std::string* name,
                     int64_t* seconds, int32_t* nanos);

class Mirror {
 public:
  Rows<PendingRow> pending_accounts;
  Rows<PendingRow> pending_users;
  Rows<PendingRow> sent_accounts;
  Rows<PendingRow> sent_users;
  Rows<SessionRow> sessions;
  Rows<Unit> held;
  Rows<Unit> cores;  // whose counters are known
  absl::flat_hash_map<std::string, Rows<int64_t>> counters;  // by core
};

}  // namespace state

#endif  // TARN_STATE_MIRROR_H_
