#include "http/query.h"

#include "text/hex.h"

namespace http {
namespace {

// Decodes the character at `text[i]` (an escape, a '+' or itself) and moves
// `i` past it; nullopt for a bad escape.
std::optional<char> DecodeAt(std::string_view text, size_t& i,
                             bool plus_is_space) {
  char c = text[i++];
  if (c == '+' && plus_is_space) return ' ';
  if (c != '%') return c;
  if (i + 1 >= text.size()) return std::nullopt;
  int hi = text::HexValue(text[i]);
  int lo = text::HexValue(text[i + 1]);
  if (hi < 0 || lo < 0) return std::nullopt;
  i += 2;
  return static_cast<char>(hi * 16 + lo);
}

// Whether `encoded`, decoded as a query name, is `plain`. A name with a bad
// escape is never `plain`, so the scan stops at the first difference.
bool DecodesTo(std::string_view encoded, std::string_view plain) {
  size_t at = 0;
  for (size_t i = 0; i < encoded.size(); ++at) {
    std::optional<char> c = DecodeAt(encoded, i, true);
    if (!c || at >= plain.size() || plain[at] != *c) return false;
  }
  return at == plain.size();
}

// Calls `visit(name, value)` with each pair of `raw` in order, still encoded,
// until it returns false. Empty pairs and pairs holding ';' are skipped.
template <typename Visit>
void ForEachPair(std::string_view raw, Visit visit) {
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view()
                                        : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!visit(pair.substr(0, eq), value)) return;
  }
}

}  // namespace

std::vector<std::string> FirstValues(
    std::string_view raw, const std::vector<std::string_view>& names) {
  std::vector<std::string> values(names.size());
  std::vector<bool> found(names.size(), false);
  size_t missing = names.size();
  ForEachPair(raw, [&](std::string_view name, std::string_view value) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (found[i] || !DecodesTo(name, names[i])) continue;
      std::optional<std::string> decoded = Unescape(value, true);
      if (!decoded) break;  // a bad escape skips the pair
      values[i] = std::move(*decoded);
      found[i] = true;
      --missing;
      break;
    }
    return missing > 0;
  });
  return values;
}

std::optional<std::string> Unescape(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    std::optional<char> c = DecodeAt(text, i, plus_is_space);
    if (!c) return std::nullopt;
    out.push_back(*c);
  }
  return out;
}

QueryValues ParseQuery(std::string_view raw) {
  QueryValues values;
  ForEachPair(raw, [&](std::string_view name, std::string_view value) {
    auto decoded_name = Unescape(name, true);
    auto decoded_value = Unescape(value, true);
    if (decoded_name && decoded_value) {
      values[*decoded_name].push_back(std::move(*decoded_value));
    }
    return true;
  });
  return values;
}

std::string FirstValue(const QueryValues& values, std::string_view name) {
  auto it = values.find(name);
  if (it == values.end() || it->second.empty()) return "";
  return it->second.front();
}

std::optional<Target> SplitTarget(std::string_view target) {
  size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  std::string_view query = question == std::string_view::npos
                               ? std::string_view()
                               : target.substr(question + 1);
  // Absolute form: drop the scheme and the authority.
  if (size_t scheme = path.find("://");
      !path.starts_with('/') && scheme != std::string_view::npos) {
    path.remove_prefix(scheme + 3);
    size_t slash = path.find('/');
    path = slash == std::string_view::npos ? std::string_view("/")
                                           : path.substr(slash);
  }
  auto decoded = Unescape(path, false);
  if (!decoded) return std::nullopt;
  return Target{std::move(*decoded), query};
}

}  // namespace http
