/*
 * Converts the mirror's keys: account hashes between text and 16 bytes, and sessions between their
 * three fields and one joined string, each pair undoing the other.
 */
#include "state/mirror.h"

#include <charconv>
#include <string>

namespace state {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::optional<Hash16> HashOf(std::string_view text) {
  // Upper-case digits are refused as well, because TextOf writes lower case and would give back a
  // different key.
  if (text.size() != 32) return std::nullopt;
  Hash16 hash;
  for (size_t i = 0; i < hash.size(); ++i) {
    const int high = HexDigit(text[2 * i]);
    const int low = HexDigit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // "a7" gives 10 and 7, so 10 << 4 | 7 = 167.
    hash[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return hash;
}

std::string TextOf(const Hash16& hash) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(32, '0');
  for (size_t i = 0; i < hash.size(); ++i) {
    text[2 * i] = kDigits[hash[i] >> 4];
    text[2 * i + 1] = kDigits[hash[i] & 0xF];
  }
  return text;
}

std::string SessionKey(std::string_view name, int64_t seconds, int32_t nanos) {
  std::string key(name);
  key.push_back('\0');
  key += std::to_string(seconds);
  key.push_back('\0');
  key += std::to_string(nanos);
  return key;
}

bool SplitSessionKey(const std::string& key, std::string* name,
                     int64_t* seconds, int32_t* nanos) {
  // Searching from the end finds the two separators even when the name itself contains NULs.
  // Ruling out 0 keeps `second - 1` from wrapping.
  const size_t second = key.rfind('\0');
  if (second == std::string::npos || second == 0) return false;
  const size_t first = key.rfind('\0', second - 1);
  if (first == std::string::npos) return false;
  *name = key.substr(0, first);
  const char* begin = key.data();
  auto s = std::from_chars(begin + first + 1, begin + second, *seconds);
  auto n = std::from_chars(begin + second + 1, begin + key.size(), *nanos);
  return s.ec == std::errc() && n.ec == std::errc();
}

}  // namespace state
