// Reading YAML text into a tree, strictly.
#ifndef TARN_CONFIG_DOCUMENT_H_
#define TARN_CONFIG_DOCUMENT_H_

#include <string>

#include "absl/status/statusor.h"
#include "config/node.h"

namespace config::yaml {

// Nesting deeper than this is refused: a configuration is a few levels
// deep, and every stage after parsing walks the tree recursively.
inline constexpr int kMaxDepth = 256;

// Bound on a document once its aliases are expanded, so that a small file
// cannot expand into gigabytes: each node costs kNodeCost, each byte of text
// one (at most 262144 nodes, or 16 MiB of text).
inline constexpr uint64_t kNodeCost = 64;
inline constexpr uint64_t kMaxExpandedSize = uint64_t{16} << 20;

// Parses the first document of text; later documents are not read. Returns
// a null pointer when the text holds no document (nothing, or only
// comments). A key repeated within one mapping is an error ("line 3: key
// \"listen\" already set in map"), as are collections as keys, unknown tags,
// aliases to an enclosing node, and the bounds above. Error texts name the
// line of the text; the tree's lines are those of the text too.
absl::StatusOr<NodePtr> ParseFirstDocument(const std::string& text);

}  // namespace config::yaml

#endif  // TARN_CONFIG_DOCUMENT_H_
