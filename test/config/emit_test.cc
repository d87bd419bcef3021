/*
 * Checks Emit and ParseFirstDocument against each other in both directions. Hand-built trees are
 * written as YAML, and the YAML is parsed back to compare tags and texts; a text already in the
 * emitter's layout is parsed and must be written back byte for byte. A mapping keeps its pairs in
 * entries, a sequence its elements in items.
 */
#include "config/emit.h"

#include <string>

#include "config/document.h"
#include "gtest/gtest.h"

namespace config::yaml {
namespace {

NodePtr Scalar(Tag tag, std::string text) {
  return MakeScalar(tag, std::move(text));
}

std::shared_ptr<Node> Collection(Kind kind) {
  auto node = std::make_shared<Node>();
  node->kind = kind;
  return node;
}

// Every text, written as a key and as a value, must read back as the same
// text and the same kind: quoting decides whether variables expanded later
// are read as text or by the rules of where they land.
TEST(EmitTest, TextSurvivesTheRoundTrip) {
  // The explicit length of 5 keeps the zero byte, where a bare literal would end and leave only
  // nul. Some literals are split because a hex escape also takes the hex digits after it, such as
  // the b after A8.
  const std::string texts[] = {
      "plain",
      "",
      " lead",
      "trail ",
      "a: b",
      "a #b",
      "a#b",
      "end:",
      ":start",
      "-",
      "- x",
      "-x",
      "?",
      "? x",
      "#",
      "&a",
      "*a",
      "!t",
      "|",
      ">",
      "'",
      "\"",
      "%",
      "@",
      "`",
      "[a]",
      "{a}",
      "a,b",
      "...",
      "---",
      "..x",
      ".5",
      "1",
      "0x1F",
      "1_000",
      "1e3",
      "true",
      "yes",
      "Y",
      "off",
      "null",
      "~",
      "NULL",
      ".inf",
      "-.Inf",
      ".nan",
      "0o17",
      "08",
      "2001-12-14",
      "line\nbreak",
      "tab\there",
      "cr\rhere",
      "back\\slash",
      std::string("nul\0x", 5),
      "del\x7f",
      "\xC2\x85nel",
      "a\xE2\x80\xA8"
      "b",
      "\xEF\xBB\xBF"
      "bom",
      "caf\xC3\xA9",
      "\xFE\xFF\xFF",
      "\xFF\xFEx",
      "${LISTEN::8080}",
      "$$",
      "price$$5",
      std::string(1500, 'k'),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto root = Collection(Kind::kMapping);
    root->entries.emplace_back(Scalar(Tag::kStr, text),
                               Scalar(Tag::kStr, text));
    auto list = Collection(Kind::kSequence);
    list->items.push_back(Scalar(Tag::kStr, text));
    root->entries.emplace_back(Scalar(Tag::kStr, "list"), list);
    std::string emitted = Emit(root);
    absl::StatusOr<NodePtr> back = ParseFirstDocument(emitted);
    ASSERT_TRUE(back.ok()) << back.status() << "\n" << emitted;
    // The indexing below needs both entries, and a text that leaked into the structure could
    // change their number.
    ASSERT_EQ((*back)->entries.size(), 2u) << emitted;
    const auto& [key, value] = (*back)->entries[0];
    // The tag is compared besides the text because an unquoted 1 or true could come back with the
    // same letters as a number or a boolean.
    EXPECT_EQ(key->tag, Tag::kStr) << emitted;
    EXPECT_EQ(key->text, text) << emitted;
    EXPECT_EQ(value->tag, Tag::kStr) << emitted;
    EXPECT_EQ(value->text, text) << emitted;
    EXPECT_EQ((*back)->entries[1].second->items.at(0)->text, text) << emitted;
  }
}

TEST(EmitTest, OtherScalarsKeepTheirSpellingAndKind) {
  static const struct {
    Tag tag;
    const char* text;
    const char* emitted;
  } cases[] = {
      {Tag::kBool, "yes", "k: yes\n"},    {Tag::kInt, "0x10", "k: 0x10\n"},
      {Tag::kFloat, "1.50", "k: 1.50\n"}, {Tag::kNull, "", "k: null\n"},
      {Tag::kNull, "~", "k: ~\n"},
  };
  for (const auto& c : cases) {
    auto root = Collection(Kind::kMapping);
    root->entries.emplace_back(Scalar(Tag::kStr, "k"), Scalar(c.tag, c.text));
    EXPECT_EQ(Emit(root), c.emitted);
    // Parses the expected text, so the row also shows that this spelling resolves to the tag it
    // was built with: k: null, written for an empty null, reads back as kNull.
    absl::StatusOr<NodePtr> back = ParseFirstDocument(c.emitted);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ((*back)->entries[0].second->tag, c.tag) << c.text;
  }
}

TEST(EmitTest, NestedCollectionsReadBackTheSame) {
  // The result is compared with this source, so it has to be in Emit's own layout: two spaces per
  // level, lists indented under their key, an inner list starting on the outer dash.
  const std::string text =
      "a:\n  - - x\n    - y\n  - k: v\n    m: {}\n  - []\nb:\n  c:\n    d: 1\n";
  absl::StatusOr<NodePtr> tree = ParseFirstDocument(text);
  ASSERT_TRUE(tree.ok()) << tree.status();
  EXPECT_EQ(Emit(*tree), text);
}

}  // namespace
}  // namespace config::yaml
