/*
 * Builds a node tree from the events yaml-cpp raises while reading one document. TreeBuilder keeps
 * a stack of open collections; each finished node, be it a scalar, an alias or a closed
 * collection, passes through Add, which hangs it on the top frame or makes it the root. Frames sum
 * size and height as children arrive, so the bounds apply during the parse and count an aliased
 * node again at every use. Faults found in the handlers are thrown, and ParseFirstDocument turns
 * them and yaml-cpp's own exceptions into a status.
 */
#include "config/document.h"

#include <map>
#include <sstream>
#include <stdexcept>
#include <unordered_set>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "yaml-cpp/eventhandler.h"
#include "yaml-cpp/exceptions.h"
#include "yaml-cpp/mark.h"
#include "yaml-cpp/parser.h"

namespace config::yaml {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// Raised inside the event handler to abandon the parse; never leaves this
// file.
struct ParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void Fail(const YAML::Mark& mark, std::string_view what) {
  throw ParseError(absl::StrFormat("line %d: %s", mark.line + 1, what));
}

std::string ShowTag(const std::string& tag) {
  if (tag.rfind(kCoreTagPrefix, 0) == 0) {
    return "!!" + tag.substr(kCoreTagPrefix.size());
  }
  return tag;
}

// The kind of a scalar from its tag: plain scalars resolve by their text,
// quoted ones are text, and the core tags must fit the text they carry.
Tag ScalarTag(const YAML::Mark& mark, const std::string& tag,
              const std::string& value) {
  // yaml-cpp reports "?" for an untagged plain scalar and "!" for an untagged quoted one.
  if (tag == "?") return Resolve(value);
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return Tag::kStr;
  static const std::map<std::string, Tag, std::less<>> kCore = {
      {"tag:yaml.org,2002:null", Tag::kNull},
      {"tag:yaml.org,2002:bool", Tag::kBool},
      {"tag:yaml.org,2002:int", Tag::kInt},
      {"tag:yaml.org,2002:float", Tag::kFloat}};
  auto wanted = kCore.find(tag);
  if (wanted == kCore.end()) Fail(mark, "unsupported tag " + ShowTag(tag));
  Tag got = Resolve(value);
  // An integer under !!float keeps the integer kind, so the tag still agrees with Resolve of the
  // text; Emit writes null for a non-text scalar where the two differ.
  if (got == wanted->second ||
      (got == Tag::kInt && wanted->second == Tag::kFloat)) {
    return got;
  }
  Node shown;
  shown.tag = got;
  Fail(mark, absl::StrFormat("cannot decode %s `%s` as a %s", ShortTag(shown),
                             value, ShowTag(tag)));
}

void CheckCollectionTag(const YAML::Mark& mark, const std::string& tag,
                        std::string_view own) {
  // Besides the two untagged forms only the collection's own core tag passes, so !!map on a
  // sequence is refused.
  if (tag == "?" || tag == "!" ||
      tag == std::string(kCoreTagPrefix) + std::string(own)) {
    return;
  }
  Fail(mark, "unsupported tag " + ShowTag(tag));
}

// A finished node with what it costs once aliases are expanded.
struct Built {
  NodePtr node;
  uint64_t size = 0;  // nodes plus bytes of text
  int height = 1;     // levels of nesting, the node's own included
};

class TreeBuilder : public YAML::EventHandler {
 public:
  NodePtr root() const { return root_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto node = std::make_shared<Node>();
    node->line = mark.line + 1;
    Finish(mark, anchor, Built{node, kNodeCost, 1});
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    // yaml-cpp resolves the name; an anchor still open here encloses us.
    if (it == anchors_.end()) Fail(mark, "alias refers to a node enclosing it");
    // The tree shares the anchored node instead of copying it, so the node keeps the anchor's
    // line, while its full size and height are charged again.
    Add(mark, it->second);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag,
                YAML::anchor_t anchor, const std::string& value) override {
    auto node = std::make_shared<Node>();
    node->tag = ScalarTag(mark, tag, value);
    node->text = value;
    node->line = mark.line + 1;
    Finish(mark, anchor, Built{node, kNodeCost + value.size(), 1});
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag,
                       YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    CheckCollectionTag(mark, tag, "seq");
    Open(mark, Kind::kSequence, anchor);
  }
  void OnSequenceEnd() override { Close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag,
                  YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    CheckCollectionTag(mark, tag, "map");
    Open(mark, Kind::kMapping, anchor);
  }
  void OnMapEnd() override { Close(); }

 private:
  struct Frame {
    std::shared_ptr<Node> node;
    YAML::anchor_t anchor;
    YAML::Mark mark;
    NodePtr key;  // a mapping's key that waits for its value
    std::unordered_set<std::string> keys;
    uint64_t size = kNodeCost;
    int height = 1;
  };

  void Open(const YAML::Mark& mark, Kind kind, YAML::anchor_t anchor) {
    // Add sees a collection only once it closes, so depth is tested here as well: a run of 300
    // opening brackets stops at the 257th.
    if (stack_.size() + 1 > static_cast<size_t>(kMaxDepth)) {
      Fail(mark, absl::StrFormat("nested deeper than %d levels", kMaxDepth));
    }
    auto node = std::make_shared<Node>();
    node->kind = kind;
    node->line = mark.line + 1;
    Frame& frame = stack_.emplace_back();
    frame.node = std::move(node);
    frame.anchor = anchor;
    frame.mark = mark;
  }

  void Close() {
    // The frame must leave the stack before Finish, because Add takes the top frame for the
    // parent. The end events bring no position, hence the mark saved by Open.
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    Finish(frame.mark, frame.anchor,
           Built{frame.node, frame.size, frame.height});
  }

  void Finish(const YAML::Mark& mark, YAML::anchor_t anchor,
              const Built& built) {
    // Stored only when the node is finished, which is how OnAlias recognizes an alias inside its
    // own anchor.
    if (anchor != YAML::NullAnchor) anchors_[anchor] = built;
    Add(mark, built);
  }

  // Hangs a finished node on the collection being built, or makes it the
  // root.
  void Add(const YAML::Mark& mark, const Built& child) {
    // height reaches down to the child's deepest level, which matters for aliases: under 250 open
    // collections a height of 6 passes and 7 makes 257, over the limit.
    if (stack_.size() + child.height > static_cast<size_t>(kMaxDepth)) {
      Fail(mark, absl::StrFormat("nested deeper than %d levels", kMaxDepth));
    }
    if (stack_.empty()) {
      root_ = child.node;
      return;
    }
    Frame& frame = stack_.back();
    frame.size += child.size;
    frame.height = std::max(frame.height, child.height + 1);
    // A list of aliases to one 20,000-byte text pays 20,064 for each and is refused at the 837th,
    // though only one copy is in memory.
    if (frame.size > kMaxExpandedSize) {
      Fail(mark,
           "document too large: over 262144 nodes or 16 MiB of text once "
           "aliases are expanded");
    }
    Node& parent = *frame.node;
    if (parent.kind == Kind::kSequence) {
      parent.items.push_back(child.node);
    } else if (!frame.key) {
      // A mapping's children arrive as key, value, key, value; an empty frame.key means a key is
      // due, so it is cleared after each pair.
      AcceptKey(mark, frame, child.node);
    } else {
      parent.entries.emplace_back(std::move(frame.key), child.node);
      frame.key = nullptr;
    }
  }

  void AcceptKey(const YAML::Mark& mark, Frame& frame, const NodePtr& key) {
    if (key->kind != Kind::kScalar) Fail(mark, "mapping key is not a scalar");
    if (!frame.keys.insert(KeyIdentity(*key)).second) {
      // Text is quoted in the message so that the key "1" can be told from the number 1.
      std::string shown = key->tag == Tag::kStr ? Quote(key->text)
                          : key->text.empty()   ? "null"
                                                : key->text;
      throw ParseError(absl::StrFormat("line %d: key %s already set in map",
                                       key->line, shown));
    }
    frame.key = key;
  }

  NodePtr root_;
  std::vector<Frame> stack_;
  std::map<YAML::anchor_t, Built> anchors_;
};

}  // namespace

absl::StatusOr<NodePtr> ParseFirstDocument(const std::string& text) {
  std::istringstream in(text);
  TreeBuilder builder;
  try {
    YAML::Parser parser(in);
    // Called once, which is why later documents go unread; false means there was no document, a
    // case kept apart from a document holding null.
    if (!parser.HandleNextDocument(builder)) return nullptr;
  } catch (const ParseError& e) {
    return absl::InvalidArgumentError(e.what());
  } catch (const YAML::Exception& e) {
    // Without a position the numbers below would mean nothing. msg is used and not what(), which
    // already carries a position of its own.
    if (e.mark.is_null()) return absl::InvalidArgumentError(e.msg);
    return absl::InvalidArgumentError(absl::StrFormat(
        "line %d, column %d: %s", e.mark.line + 1, e.mark.column + 1, e.msg));
  }
  if (!builder.root()) return std::make_shared<Node>();  // "---" alone
  return builder.root();
}

}  // namespace config::yaml
