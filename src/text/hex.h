// Hexadecimal digits, read and written: the one place that knows them, for
// query escapes, account hashes, ids and the escapes of quoted text.
#ifndef TARN_TEXT_HEX_H_
#define TARN_TEXT_HEX_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace text {

// The value of one hexadecimal digit of either case, or -1.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of one lower-case hexadecimal digit, or -1: an upper-case one
// is refused where only one spelling may stand.
constexpr int LowerHexValue(char c) {
  return c >= 'A' && c <= 'F' ? -1 : HexValue(c);
}

// The digit of the low four bits of `nibble`.
constexpr char LowerHexDigit(unsigned nibble) {
  return "0123456789abcdef"[nibble & 0x0f];
}
constexpr char UpperHexDigit(unsigned nibble) {
  return "0123456789ABCDEF"[nibble & 0x0f];
}

// Appends the two digits of `byte`, the high one first.
inline void AppendLowerHex(std::string* out, uint8_t byte) {
  out->push_back(LowerHexDigit(byte >> 4));
  out->push_back(LowerHexDigit(byte));
}
inline void AppendUpperHex(std::string* out, uint8_t byte) {
  out->push_back(UpperHexDigit(byte >> 4));
  out->push_back(UpperHexDigit(byte));
}

// Two lower-case digits for each of the `size` bytes at `bytes`.
inline std::string LowerHex(const uint8_t* bytes, size_t size) {
  std::string out;
  out.reserve(2 * size);
  for (size_t i = 0; i < size; ++i) AppendLowerHex(&out, bytes[i]);
  return out;
}

}  // namespace text

#endif  // TARN_TEXT_HEX_H_
