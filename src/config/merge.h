// Laying one YAML tree over another.
#ifndef TARN_CONFIG_MERGE_H_
#define TARN_CONFIG_MERGE_H_

#include "absl/status/statusor.h"
#include "config/node.h"

namespace config::yaml {

// Lays from over into: two mappings merge key by key, recursively (keys of
// into keep their place, new keys of from follow); otherwise from wins,
// explicit null included, and a value over null or nothing is taken as it
// is. Two values of different kinds fail with "can't merge a sequence into
// a mapping" (from's kind first). Neither input is changed.
absl::StatusOr<NodePtr> Merge(const NodePtr& into, const NodePtr& from);

}  // namespace config::yaml

#endif  // TARN_CONFIG_MERGE_H_
