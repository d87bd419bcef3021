/*
 * Judges short ids by length alone and reads longer ones group by group, stopping at the first bad
 * or missing digit.
 */
#include "coresim/ids.h"

#include <cctype>
#include <cstdio>

namespace coresim {

IdVerdict ParseId(std::string_view id, std::string* detail) {
  if (id.size() < 32 || id.size() > 36) {
    return id.empty() || id.size() > 30 ? IdVerdict::kInvalid : IdVerdict::kOk;
  }
  std::string_view text = id;
  for (size_t group : {8, 4, 4, 4, 12}) {
    if (text.empty()) return IdVerdict::kCrash;
    if (text[0] == '-') text.remove_prefix(1);
    // A dash uses up a character: 32 characters with one dash after the first group leave 31
    // digits, so the last group finds 11 of 12.
    if (text.size() < group) return IdVerdict::kCrash;
    for (char c : text.substr(0, group)) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer,
                      "encoding/hex: invalid byte: U+%04X '%c'",
                      static_cast<unsigned char>(c), c);
        *detail = buffer;
        return IdVerdict::kBadHex;
      }
    }
    text.remove_prefix(group);
  }
  return IdVerdict::kOk;
}

}  // namespace coresim
