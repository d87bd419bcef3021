/*
 * Reads release text into three numbers, writes them back as text, and picks the message layout by
 * comparing against two cut-off releases.
 */
#include "coresim/version.h"

#include <charconv>

#include "absl/strings/str_cat.h"

namespace coresim {

std::optional<Version> ParseVersion(std::string_view text) {
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  int numbers[3] = {0, 0, 0};
  size_t parts = 0;
  while (parts < 3) {
    const char* end = text.data() + text.size();
    auto [at, error] = std::from_chars(text.data(), end, numbers[parts]);
    // from_chars takes a minus sign and reports overflow as an error, so a negative part and an
    // oversized one both give none.
    if (error != std::errc() || numbers[parts] < 0) return std::nullopt;
    ++parts;
    text.remove_prefix(static_cast<size_t>(at - text.data()));
    if (text.empty()) break;
    if (text.front() != '.') return std::nullopt;
    text.remove_prefix(1);
  }
  if (!text.empty() || parts < 2) return std::nullopt;
  return Version{numbers[0], numbers[1], numbers[2]};
}

std::string VersionText(const Version& version) {
  return absl::StrCat(version.major, ".", version.minor, ".", version.patch);
}

Layout LayoutOf(const Version& version) {
  // Fields compare in the order major, minor, patch, so 24.10.1 is past 24.9.16 and gets kR2.
  if (version < Version{24, 9, 16}) return Layout::kR1;
  if (version < Version{25, 10, 15}) return Layout::kR2;
  return Layout::kR3;
}

}  // namespace coresim
