/*
 * Decides what a scalar's text means and turns it into values, comparable key identities and
 * printable forms. Resolve picks the tag by trying word lists first, then whole numbers, then
 * floats; KeyIdentity and NumberValue later parse the kept text again with the same helpers, since
 * a node stores no parsed value. A change to a helper therefore shifts both how text is classified
 * and how it is read, and the two must stay in step.
 */
#include "config/node.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "text/hex.h"

namespace config::yaml {
namespace {

bool IsOneOf(std::string_view text,
             std::initializer_list<std::string_view> set) {
  for (std::string_view word : set) {
    if (text == word) return true;
  }
  return false;
}

bool IsNullWord(std::string_view t) {
  return IsOneOf(t, {"", "~", "null", "Null", "NULL"});
}

bool IsTrueWord(std::string_view t) {
  return IsOneOf(t, {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE",
                     "on", "On", "ON"});
}

bool IsFalseWord(std::string_view t) {
  return IsOneOf(t, {"n", "N", "no", "No", "NO", "false", "False", "FALSE",
                     "off", "Off", "OFF"});
}

// Infinity and NaN have their own spellings, matched here because LooksLikeFloat accepts digits
// only. NaN takes no sign: "-.nan" is not matched.
std::optional<double> SpecialFloat(std::string_view t) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (IsOneOf(t, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) {
    return kInf;
  }
  if (IsOneOf(t, {"-.inf", "-.Inf", "-.INF"})) return -kInf;
  if (IsOneOf(t, {".nan", ".NaN", ".NAN"})) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return std::nullopt;
}

std::string WithoutUnderscores(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

// Sign and magnitude are kept apart so that one type covers both the int64 minimum and the uint64
// maximum.
struct WholeNumber {
  bool negative = false;
  uint64_t magnitude = 0;
};

// Whole numbers the way a base-0 integer parse reads them once the
// underscores are gone: within int64, or within uint64 when not negative.
std::optional<WholeNumber> ParseWhole(std::string_view t) {
  WholeNumber n;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    n.negative = t[0] == '-';
    t.remove_prefix(1);
  }
  unsigned base = 10;
  // A lone "0" stays decimal; a longer text with a leading 0 names its base. "0x1F" gives 31, and
  // "0o17" and "017" both give 15.
  if (t.size() > 1 && t[0] == '0') {
    char p = t[1];
    if (p == 'x' || p == 'X')
      base = 16, t.remove_prefix(2);
    else if (p == 'o' || p == 'O')
      base = 8, t.remove_prefix(2);
    else if (p == 'b' || p == 'B')
      base = 2, t.remove_prefix(2);
    else
      base = 8, t.remove_prefix(1);
  }
  // Nothing is left after a bare sign or a bare prefix such as "0x", so neither is a number.
  if (t.empty()) return std::nullopt;
  for (char c : t) {
    const int digit = text::HexValue(c);
    // A digit must also fit the base: "08" fails here as octal, and Resolve then takes it as a
    // float.
    if (digit < 0 || static_cast<unsigned>(digit) >= base) return std::nullopt;
    const unsigned d = static_cast<unsigned>(digit);
    // Tests before multiplying, since unsigned arithmetic would wrap silently. The division rounds
    // down, so the check passes exactly when magnitude * base + d still fits.
    if (n.magnitude > (std::numeric_limits<uint64_t>::max() - d) / base) {
      return std::nullopt;
    }
    n.magnitude = n.magnitude * base + d;
  }
  // A negative number may reach 2^63, one more than the largest positive int64.
  if (n.negative && n.magnitude > (uint64_t{1} << 63)) return std::nullopt;
  return n;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool LooksLikeFloat(std::string_view t) {
  size_t i = 0;
  // Moves i past a run of decimal digits and returns its length, so a caller can demand at least
  // one.
  auto digits = [&] {
    size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i - start;
  };
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < t.size() && t[i] == '.') {
      ++i;
      // Digits after the point are optional once some came before it: "1." passes, while "." alone
      // fails above.
      digits();
    }
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // The whole text must match; trailing characters make it no float.
  return i == t.size();
}

std::optional<double> ParseFiniteFloat(const std::string& t) {
  // strtod alone would also accept "inf", "nan", hexadecimal and a numeric prefix of longer text,
  // so the shape is checked first.
  if (!LooksLikeFloat(t)) return std::nullopt;
  double v = std::strtod(t.c_str(), nullptr);
  if (!std::isfinite(v)) return std::nullopt;  // out of range: not a number
  return v;
}

std::string FormatDouble(double v) {
  char buf[32];
  // Seventeen significant digits tell any two different finite doubles apart, while "1.5" and
  // "1.50" print the same. The longest result, with sign and exponent, fits the buffer.
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

}  // namespace

NodePtr MakeScalar(Tag tag, std::string text, int line) {
  auto node = std::make_shared<Node>();
  node->tag = tag;
  node->text = std::move(text);
  node->line = line;
  return node;
}

Tag Resolve(std::string_view plain) {
  if (IsNullWord(plain)) return Tag::kNull;
  if (IsTrueWord(plain) || IsFalseWord(plain)) return Tag::kBool;
  if (SpecialFloat(plain)) return Tag::kFloat;
  // The empty text was already taken as null, so there is a first character.
  char first = plain[0];
  if (first == '.') {
    // Underscores are not removed on this path, so ".5_0" is a string, while "1_0.5" below is a
    // float.
    return ParseFiniteFloat(std::string(plain)) ? Tag::kFloat : Tag::kStr;
  }
  // Ordinary words leave here without a copy or a parse.
  if (first != '+' && first != '-' && (first < '0' || first > '9')) {
    return Tag::kStr;
  }
  std::string digits = WithoutUnderscores(plain);
  // Whole numbers come before floats because "12" fits both shapes. One too large for 64 bits
  // falls through and becomes a float.
  if (ParseWhole(digits)) return Tag::kInt;
  if (ParseFiniteFloat(digits)) return Tag::kFloat;
  return Tag::kStr;
}

std::string ShortTag(const Node& node) {
  switch (node.kind) {
    case Kind::kSequence:
      return "!!seq";
    case Kind::kMapping:
      return "!!map";
    case Kind::kScalar:
      break;
  }
  switch (node.tag) {
    case Tag::kNull:
      return "!!null";
    case Tag::kBool:
      return "!!bool";
    case Tag::kInt:
      return "!!int";
    case Tag::kFloat:
      return "!!float";
    case Tag::kStr:
      break;
  }
  return "!!str";
}

std::string_view Describe(const Node& node) {
  switch (node.kind) {
    case Kind::kSequence:
      return "sequence";
    case Kind::kMapping:
      return "mapping";
    case Kind::kScalar:
      break;
  }
  return "scalar";
}

// The leading letter keeps the types apart: the number 1 gives "i1", the float 1.0 gives "f1" and
// the text "1" gives "s1". Numbers are written from their parsed value, so "0x10" and "16" both
// give "i16".
std::string KeyIdentity(const Node& key) {
  switch (key.tag) {
    case Tag::kNull:
      return "n";
    case Tag::kBool:
      return BoolValue(key.text) ? "b1" : "b0";
    case Tag::kInt:
      if (auto n = ParseWhole(WithoutUnderscores(key.text))) {
        // "-0" and "0" are the same key.
        if (n->magnitude == 0) n->negative = false;
        return (n->negative ? "i-" : "i") + std::to_string(n->magnitude);
      }
      // Text that does not parse as its tag says is compared as written, like a string.
      break;
    case Tag::kFloat:
      if (auto v = NumberValue(key)) return "f" + FormatDouble(*v);
      break;
    case Tag::kStr:
      break;
  }
  return "s" + key.text;
}

std::optional<double> ParseInt(std::string_view text) {
  auto n = ParseWhole(WithoutUnderscores(text));
  if (!n) return std::nullopt;
  // A double holds whole numbers exactly up to 2^53; beyond that the value is rounded, so
  // 9007199254740993 becomes 9007199254740992. KeyIdentity uses the integer magnitude and does not
  // lose this difference.
  double v = static_cast<double>(n->magnitude);
  return n->negative ? -v : v;
}

std::optional<double> NumberValue(const Node& scalar) {
  if (scalar.tag == Tag::kInt) return ParseInt(scalar.text);
  if (scalar.tag != Tag::kFloat) return std::nullopt;
  if (auto special = SpecialFloat(scalar.text)) return special;
  // Tried before the decimal parse so that the base prefixes count for a float-tagged scalar too:
  // "0x10" reads as 16.
  if (auto whole = ParseInt(scalar.text)) return whole;
  return ParseFiniteFloat(WithoutUnderscores(scalar.text));
}

bool BoolValue(std::string_view text) { return IsTrueWord(text); }

std::string Quote(std::string_view text) {
  std::string out = "\"";
  // Taken as unsigned so that bytes from 0x80 up are not negative, which would send them to the
  // control character branch; UTF-8 text passes through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          text::AppendLowerHex(&out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace config::yaml
