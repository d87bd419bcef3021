// The YAML tree the loader works on, and the YAML 1.1 scalar rules.
//
// Nodes are immutable once built and shared through NodePtr: an alias and a
// merge reuse a subtree instead of copying it. Every scalar keeps the text it
// was written with, next to the kind that text resolves to.
#ifndef TARN_CONFIG_NODE_H_
#define TARN_CONFIG_NODE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace config::yaml {

enum class Kind { kScalar, kSequence, kMapping };

// What a scalar stands for, by the YAML 1.1 rules.
enum class Tag { kNull, kBool, kInt, kFloat, kStr };

struct Node;
using NodePtr = std::shared_ptr<const Node>;

struct Node {
  Kind kind = Kind::kScalar;
  Tag tag = Tag::kNull;  // scalars only
  std::string text;      // scalars only: as written; empty for a bare null
  int line = 0;          // 1-based line of the node in its text
  std::vector<NodePtr> items;                        // sequences
  std::vector<std::pair<NodePtr, NodePtr>> entries;  // mappings, in order

  bool IsNull() const { return kind == Kind::kScalar && tag == Tag::kNull; }
};

// A scalar node of the given kind and text.
NodePtr MakeScalar(Tag tag, std::string text, int line = 0);

// The kind a plain (unquoted, untagged) scalar resolves to.
Tag Resolve(std::string_view plain);

// "!!str", "!!int", ... as in type errors; "!!seq" and "!!map" for
// collections.
std::string ShortTag(const Node& node);

// "scalar", "sequence" or "mapping".
std::string_view Describe(const Node& node);

// What makes two mapping keys the same key: "yes" and "true" are one key,
// "1" and "0x1" are one key, the text "1" and the number 1 are not.
std::string KeyIdentity(const Node& key);

// Whole numbers as YAML 1.1 writes them: sign, 0x/0o/0b prefixes, a leading
// 0 for octal, underscores anywhere. nullopt when out of the 64-bit range.
std::optional<double> ParseInt(std::string_view text);

// The value of a scalar resolved as a number (kInt or kFloat).
std::optional<double> NumberValue(const Node& scalar);

// True for the YAML 1.1 spellings of true (and false for those of false).
bool BoolValue(std::string_view text);

// The text in double quotes with backslash escapes, as %q shows it.
std::string Quote(std::string_view text);

}  // namespace config::yaml

#endif  // TARN_CONFIG_NODE_H_
