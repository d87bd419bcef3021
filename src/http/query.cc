#include "http/query.h"

namespace http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether `encoded`, decoded as a query name, is `plain`. A name with a bad
// escape is never `plain`, so the scan stops at the first difference.
bool DecodesTo(std::string_view encoded, std::string_view plain) {
  size_t at = 0;
  for (size_t i = 0; i < encoded.size(); ++i, ++at) {
    char c = encoded[i];
    if (c == '%') {
      if (i + 2 >= encoded.size()) return false;
      int hi = HexValue(encoded[i + 1]);
      int lo = HexValue(encoded[i + 2]);
      if (hi < 0 || lo < 0) return false;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+') {
      c = ' ';
    }
    if (at >= plain.size() || plain[at] != c) return false;
  }
  return at == plain.size();
}

}  // namespace

std::vector<std::string> FirstValues(
    std::string_view raw, const std::vector<std::string_view>& names) {
  std::vector<std::string> values(names.size());
  std::vector<bool> found(names.size(), false);
  size_t missing = names.size();
  while (!raw.empty() && missing > 0) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view()
                                        : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    for (size_t i = 0; i < names.size(); ++i) {
      if (found[i] || !DecodesTo(name, names[i])) continue;
      std::optional<std::string> decoded = Unescape(value, true);
      if (!decoded) break;  // a bad escape skips the pair
      values[i] = std::move(*decoded);
      found[i] = true;
      --missing;
      break;
    }
  }
  return values;
}

std::optional<std::string> Unescape(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

QueryValues ParseQuery(std::string_view raw) {
  QueryValues values;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view()
                                        : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto decoded_name = Unescape(name, true);
    if (!decoded_name) continue;
    auto decoded_value = Unescape(value, true);
    if (!decoded_value) continue;
    values[*decoded_name].push_back(std::move(*decoded_value));
  }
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
