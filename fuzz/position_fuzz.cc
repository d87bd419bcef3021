// The core chosen for an account hash, against a reference that builds the
// whole number from the hash and divides it bit by bit.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "api/core/xray/api.h"
#include "text/hex.h"

namespace {

// The bytes of the hash: digit pairs up to the first pair that is not
// hexadecimal; a lone last digit is no byte.
std::vector<uint8_t> Bytes(std::string_view hash) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hash.size(); i += 2) {
    int high = text::HexValue(hash[i]);
    int low = text::HexValue(hash[i + 1]);
    if (high < 0 || low < 0) break;
    bytes.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  return bytes;
}

// The big-endian number in `bytes` modulo n, by binary long division in
// 64-bit arithmetic: the remainder stays below n, and a bit shifted out of
// it means it has passed n.
uint64_t Remainder(const std::vector<uint8_t>& bytes, uint64_t n) {
  uint64_t r = 0;
  for (uint8_t byte : bytes) {
    for (int bit = 7; bit >= 0; --bit) {
      bool carry = r >> 63;
      r = (r << 1) | ((byte >> bit) & 1);
      if (carry || r >= n) r -= n;
    }
  }
  return r;
}

}  // namespace

// The first eight bytes pick the number of endpoints (often small, as in
// practice, sometimes any 64-bit value); the rest is the hash text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t raw = 0;
  size_t head = size < sizeof raw ? size : sizeof raw;
  std::memcpy(&raw, data, head);
  uint64_t n = (raw & 1) ? raw : (raw >> 1) % 16;
  if (n == 0) n = 1;
  std::string_view hash(reinterpret_cast<const char*>(data) + head,
                        size - head);

  size_t got = xray::Position(hash, n);
  uint64_t want = Remainder(Bytes(hash), n);
  if (got >= n || got != want) {
    std::fprintf(stderr, "Position(\"%.*s\", %llu) = %zu, want %llu\n",
                 static_cast<int>(hash.size()), hash.data(),
                 static_cast<unsigned long long>(n), got,
                 static_cast<unsigned long long>(want));
    std::abort();
  }
  return 0;
}
