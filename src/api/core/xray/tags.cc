/*
 * Rejects a configuration in which two protocols share one inbound tag, naming the first clashing
 * pair.
 */
#include "api/core/xray/tags.h"

#include <string>
#include <utility>

#include "absl/strings/str_cat.h"

namespace xray {

absl::Status CheckDistinctTags(const config::Inbounds& inbounds) {
  const std::pair<const char*, const std::string*> tags[] = {
      {"inbounds.vless", &inbounds.Vless},
      {"inbounds.vmess", &inbounds.Vmess},
      {"inbounds.trojan", &inbounds.Trojan},
  };
  for (size_t i = 0; i < std::size(tags); ++i) {
    for (size_t j = i + 1; j < std::size(tags); ++j) {
      const std::string& tag = *tags[i].second;
      // Empty tags never clash. With Vless "a", Vmess empty and Trojan "a", the pair (0, 1) passes
      // and (0, 2) fails.
      if (tag.empty() || tag != *tags[j].second) continue;
      return absl::InvalidArgumentError(absl::StrCat(
          tags[i].first, " and ", tags[j].first, " name the same inbound \"",
          tag, "\"; each protocol needs an inbound of its own"));
    }
  }
  return absl::OkStatus();
}

}  // namespace xray
