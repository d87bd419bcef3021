#include "api/vless_ids.h"

#include <algorithm>
#include <optional>

#include "absl/hash/hash.h"

namespace api {
namespace {

// A 64-bit digest of the core and the id as the core looks it up. Two
// places that share a digest (one chance in 2^64 for a pair) would at worst
// name a pair that is none.
VlessIds::Place PlaceOf(size_t shard, core::Key masked) {
  masked[6] = masked[7] = 0;
  const VlessIds::Place place =
      absl::HashOf(static_cast<uint32_t>(shard), masked);
  return place == 0 ? 1 : place;
}

}  // namespace

std::vector<core::Key> VlessIds::Held(size_t shard, const core::Key& account,
                                      std::string_view id, Place* place) {
  Gone(account, place);
  const std::optional<core::Key> bytes = core::UuidBytes(id);
  if (!bytes) return {};
  const Place own = PlaceOf(shard, *bytes);
  const Holder holder{account, {(*bytes)[6], (*bytes)[7]}};
  std::vector<core::Key> clashes;
  for (const Holder& other : HoldersOf(own)) {
    // The same id twice is another matter: the core sees one user.
    if (other.bytes67 == holder.bytes67) continue;
    const std::pair<core::Key, core::Key> pair =
        std::minmax(account, other.account);
    if (reported_.insert(pair).second) {
      clashes.push_back(other.account);
    }
  }
  if (!first_.try_emplace(own, holder).second) {
    more_[own].push_back(holder);
  }
  *place = own;
  return clashes;
}

std::vector<VlessIds::Holder> VlessIds::HoldersOf(Place place) const {
  std::vector<Holder> holders;
  auto first = first_.find(place);
  if (first == first_.end()) return holders;
  holders.push_back(first->second);
  if (auto more = more_.find(place); more != more_.end()) {
    holders.insert(holders.end(), more->second.begin(), more->second.end());
  }
  return holders;
}

void VlessIds::Gone(const core::Key& account, Place* place) {
  if (*place == 0) return;
  const Place own = *place;
  *place = 0;
  auto more = more_.find(own);
  if (more != more_.end()) {
    std::vector<Holder>& others = more->second;
    std::erase_if(others, [&](const Holder& holder) {
      return holder.account == account;
    });
    auto first = first_.find(own);
    if (first != first_.end() && first->second.account == account) {
      // The next holder takes the first place.
      if (!others.empty()) {
        first->second = others.front();
        others.erase(others.begin());
      }
    }
    if (others.empty()) more_.erase(more);
    return;
  }
  auto first = first_.find(own);
  if (first != first_.end() && first->second.account == account) {
    first_.erase(first);
  }
}

size_t VlessIds::Size() const {
  size_t size = first_.size();
  for (const auto& [place, others] : more_) size += others.size();
  return size;
}

}  // namespace api
