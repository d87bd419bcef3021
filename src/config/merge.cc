/*
 * Overlays one shared tree on another by recursion: Merge settles nulls, kind clashes and
 * replacements, and hands two mappings to MergeMappings, which calls Merge again for a key both
 * hold. Subtrees that need no merging are shared with the result, not copied.
 */
#include "config/merge.h"

#include <string>
#include <unordered_map>

#include "absl/strings/str_cat.h"

namespace config::yaml {
namespace {

absl::StatusOr<NodePtr> MergeMappings(const Node& into, const Node& from) {
  // A shallow copy: its entries point to the same children, and only this new node's slots are
  // replaced, so into stays unchanged.
  auto merged = std::make_shared<Node>(into);
  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < merged->entries.size(); ++i) {
    index.emplace(KeyIdentity(*merged->entries[i].first), i);
  }
  for (const auto& [key, value] : from.entries) {
    auto found = index.find(KeyIdentity(*key));
    if (found == index.end()) {
      // Indexed as well, so a key that from repeats merges into its first entry.
      index.emplace(KeyIdentity(*key), merged->entries.size());
      merged->entries.emplace_back(key, value);
      continue;
    }
    NodePtr& slot = merged->entries[found->second].second;
    absl::StatusOr<NodePtr> both = Merge(slot, value);
    if (!both.ok()) return both.status();
    slot = *std::move(both);
  }
  return merged;
}

}  // namespace

absl::StatusOr<NodePtr> Merge(const NodePtr& into, const NodePtr& from) {
  if (!into || into->IsNull()) return from;
  if (!from || from->IsNull()) return from;  // null clears what was there
  if (into->kind != from->kind) {
    return absl::InvalidArgumentError(
        "can't merge a " + std::string(Describe(*from)) + " into a " +
        std::string(Describe(*into)));
  }
  if (into->kind != Kind::kMapping) return from;
  return MergeMappings(*into, *from);
}

}  // namespace config::yaml
