// VLESS users that a core cannot tell apart. From Xray 25.8.29 on a core
// looks its VLESS users up by id with bytes 6 and 7 cleared, so of two
// users whose ids differ only there, the later silently takes the other's
// place, and removing either one breaks the other. This keeps the ids the
// cores hold, per core, to name such pairs.
//
// Where each account's id sits (its Place) is kept by the caller, beside
// what else it keeps of the account: a node holds one per account, and
// here it would cost a table of its own.
//
// Not thread-safe: its owner's lock guards it.
#ifndef TARN_API_VLESS_IDS_H_
#define TARN_API_VLESS_IDS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "api/core/core.h"

namespace api {

class VlessIds {
 public:
  // A core and an id with bytes 6-7 cleared (what the core looks up), as a
  // digest; 0 for none.
  using Place = uint64_t;

  // The account's VLESS user on core `shard` is now made of `id`. `place`
  // holds where the account's id sat (0: nowhere) and is set to where it
  // sits now. Returns the accounts on that core whose ids differ from it
  // only in bytes 6-7, each pair once in the life of the process. Ids that
  // are not written as UUIDs (a core derives a UUID from them by SHA-1) are
  // not kept.
  std::vector<core::Key> Held(size_t shard, const core::Key& account,
                              std::string_view id, Place* place);
  // The account's VLESS user, which sat at `place`, is gone; `place`
  // becomes 0.
  void Gone(const core::Key& account, Place* place);
  // Ids kept (tests).
  size_t Size() const;

 private:
  struct Holder {
    core::Key account{};
    std::array<uint8_t, 2> bytes67{};  // the id's bytes 6-7 as sent
  };
  // The holders of `place`, the first one first.
  std::vector<Holder> HoldersOf(Place place) const;

  // A node holds about one account per place: the first holder sits in
  // `first_`, 32 bytes a slot, and only places held twice or more have a
  // list in `more_`.
  absl::flat_hash_map<Place, Holder> first_;
  absl::flat_hash_map<Place, std::vector<Holder>> more_;
  absl::flat_hash_set<std::pair<core::Key, core::Key>> reported_;
};

}  // namespace api

#endif  // TARN_API_VLESS_IDS_H_
