// Hand-made protobuf wire bytes for the readers' tests.
#ifndef TARN_TEST_RPC_VARINT_H_
#define TARN_TEST_RPC_VARINT_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace rpc::testing {

// `value` as a varint of at least `bytes` bytes (padded with 0x80s, as a
// writer may: protobuf reads up to ten bytes of a varint, five of a length).
inline std::string Varint(uint64_t value, size_t bytes = 1) {
  std::string out;
  while (value >= 0x80 || out.size() + 1 < bytes) {
    out += static_cast<char>(value | 0x80);
    value >>= 7;
  }
  return out + static_cast<char>(value);
}

}  // namespace rpc::testing

#endif  // TARN_TEST_RPC_VARINT_H_
