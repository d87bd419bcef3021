#include "api/vless_ids.h"

#include <algorithm>
#include <optional>

namespace api {

std::vector<core::Key> VlessIds::Held(size_t shard, const core::Key& account,
                                      std::string_view id) {
  Gone(account);
  const std::optional<core::Key> bytes = core::UuidBytes(id);
  if (!bytes) return {};
  Place place{static_cast<uint32_t>(shard), *bytes};
  place.masked[6] = place.masked[7] = 0;
  const Holder holder{account, {(*bytes)[6], (*bytes)[7]}};
  std::vector<core::Key> clashes;
  for (const Holder& other : HoldersOf(place)) {
    // The same id twice is another matter: the core sees one user.
    if (other.bytes67 == holder.bytes67) continue;
    const std::pair<core::Key, core::Key> pair =
        std::minmax(account, other.account);
    if (reported_.insert(pair).second) {
      clashes.push_back(other.account);
    }
  }
  if (!first_.try_emplace(place, holder).second) {
    more_[place].push_back(holder);
  }
  places_[account] = place;
  return clashes;
}

std::vector<VlessIds::Holder> VlessIds::HoldersOf(const Place& place) const {
  std::vector<Holder> holders;
  auto first = first_.find(place);
  if (first == first_.end()) return holders;
  holders.push_back(first->second);
  if (auto more = more_.find(place); more != more_.end()) {
    holders.insert(holders.end(), more->second.begin(), more->second.end());
  }
  return holders;
}

void VlessIds::Gone(const core::Key& account) {
  auto it = places_.find(account);
  if (it == places_.end()) return;
  const Place place = it->second;
  places_.erase(it);
  auto more = more_.find(place);
  if (more != more_.end()) {
    std::vector<Holder>& others = more->second;
    std::erase_if(others, [&](const Holder& holder) {
      return holder.account == account;
    });
    auto first = first_.find(place);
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
  auto first = first_.find(place);
  if (first != first_.end() && first->second.account == account) {
    first_.erase(first);
  }
}

}  // namespace api
