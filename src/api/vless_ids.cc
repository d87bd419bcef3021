#include "api/vless_ids.h"

#include <algorithm>
#include <optional>

namespace api {

std::vector<core::Key> VlessIds::Held(size_t shard, const core::Key& account,
                                      std::string_view id) {
  Gone(account);
  const std::optional<core::Key> bytes = core::UuidBytes(id);
  if (!bytes) return {};
  core::Key masked = *bytes;
  masked[6] = masked[7] = 0;
  const Place place{shard, masked};
  std::vector<Holder>& holders = holders_[place];
  std::vector<core::Key> clashes;
  for (const Holder& other : holders) {
    // The same id twice is another matter: the core sees one user.
    if (other.id == *bytes) continue;
    const std::pair<core::Key, core::Key> pair =
        std::minmax(account, other.account);
    if (reported_.insert(pair).second) {
      clashes.push_back(other.account);
    }
  }
  holders.push_back(Holder{account, *bytes});
  places_[account] = place;
  return clashes;
}

void VlessIds::Gone(const core::Key& account) {
  auto it = places_.find(account);
  if (it == places_.end()) return;
  auto holders = holders_.find(it->second);
  if (holders != holders_.end()) {
    std::erase_if(holders->second, [&](const Holder& holder) {
      return holder.account == account;
    });
    if (holders->second.empty()) holders_.erase(holders);
  }
  places_.erase(it);
}

}  // namespace api
