#include "config/emit.h"

#include <string_view>

#include "text/hex.h"

namespace config::yaml {
namespace {

// Unicode line and page separators that YAML may treat as line breaks.
bool HasUnicodeBreak(std::string_view s) {
  return s.find("\xC2\x85") != s.npos || s.find("\xE2\x80\xA8") != s.npos ||
         s.find("\xE2\x80\xA9") != s.npos || s.find("\xEF\xBB\xBF") != s.npos;
}

// Whether text can stand unquoted, in block context, as a key or a value,
// and read back as the same text.
bool CanBePlain(std::string_view s) {
  if (s.empty() || Resolve(s) != Tag::kStr) return false;
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`.";
  if (kIndicators.find(s.front()) != s.npos) {
    // A leading dot is harmless unless it opens a document end marker.
    if (s.front() != '.' || s.rfind("...", 0) == 0) return false;
  }
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  // 0xFE and 0xFF never occur in UTF-8; at the start of the output they
  // would be read back as a UTF-16 byte-order mark.
  if (static_cast<unsigned char>(s.front()) >= 0xFE) return false;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  if (s.find(": ") != s.npos || s.find(" #") != s.npos) return false;
  return !HasUnicodeBreak(s);
}

std::string DoubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    std::string_view rest = s.substr(i);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      text::AppendUpperHex(&out, c);
    } else if (rest.rfind("\xC2\x85", 0) == 0) {
      out += "\\u0085", ++i;
    } else if (rest.rfind("\xE2\x80\xA8", 0) == 0) {
      out += "\\u2028", i += 2;
    } else if (rest.rfind("\xE2\x80\xA9", 0) == 0) {
      out += "\\u2029", i += 2;
    } else if (rest.rfind("\xEF\xBB\xBF", 0) == 0) {
      out += "\\uFEFF", i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string ScalarText(const Node& n) {
  if (n.tag == Tag::kStr)
    return CanBePlain(n.text) ? n.text : DoubleQuoted(n.text);
  if (n.text.empty() || Resolve(n.text) != n.tag) {
    // Only a bare or tagged null gets here: its spelling is not its kind.
    return "null";
  }
  return n.text;
}

bool IsEmptyCollection(const Node& n) {
  return (n.kind == Kind::kMapping && n.entries.empty()) ||
         (n.kind == Kind::kSequence && n.items.empty());
}

// A value that fits on the line after "key:" or "- ".
std::string InlineText(const Node& n) {
  if (n.kind == Kind::kMapping) return "{}";
  if (n.kind == Kind::kSequence) return "[]";
  return ScalarText(n);
}

class Writer {
 public:
  explicit Writer(std::string* out) : out_(*out) {}

  // Writes a non-empty collection, one entry a line at the given indent;
  // with indent_written the first line's indent is already out (after "- ").
  void Block(const Node& n, int indent, bool indent_written) {
    bool first = true;
    auto start_line = [&] {
      if (!(first && indent_written)) out_.append(indent, ' ');
      first = false;
    };
    if (n.kind == Kind::kSequence) {
      for (const NodePtr& item : n.items) {
        start_line();
        out_ += "- ";
        Value(*item, indent + 2, /*after_dash=*/true);
      }
      return;
    }
    for (const auto& [key, value] : n.entries) {
      start_line();
      Key(*key, indent);
      out_ += ':';
      Value(*value, indent + 2, /*after_dash=*/false);
    }
  }

 private:
  void Value(const Node& n, int indent, bool after_dash) {
    if (n.kind == Kind::kScalar || IsEmptyCollection(n)) {
      if (!after_dash) out_ += ' ';
      out_ += InlineText(n);
      out_ += '\n';
    } else if (after_dash) {
      Block(n, indent, /*indent_written=*/true);
    } else {
      out_ += '\n';
      Block(n, indent, /*indent_written=*/false);
    }
  }

  // Keys longer than an implicit key may be go in the explicit "? " form.
  void Key(const Node& key, int indent) {
    std::string text = ScalarText(key);
    if (text.size() <= 1000) {
      out_ += text;
      return;
    }
    out_ += "? ";
    out_ += text;
    out_ += '\n';
    out_.append(indent, ' ');
  }

  std::string& out_;
};

}  // namespace

std::string Emit(const NodePtr& root) {
  if (!root) return "null\n";
  if (root->kind == Kind::kScalar || IsEmptyCollection(*root)) {
    return InlineText(*root) + "\n";
  }
  std::string out;
  Writer(&out).Block(*root, 0, false);
  return out;
}

}  // namespace config::yaml
