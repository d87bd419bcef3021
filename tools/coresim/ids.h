// How a real core reads a VLESS or VMess user id.
#ifndef TARN_TOOLS_CORESIM_IDS_H_
#define TARN_TOOLS_CORESIM_IDS_H_

#include <string>
#include <string_view>

namespace coresim {

enum class IdVerdict {
  kOk,       // accepted (a UUID, or a short id mapped to one)
  kInvalid,  // refused with "invalid UUID: ID"
  kBadHex,   // refused with the hex decoder's error, in `detail`
  kCrash,    // the core's parser runs off the end of the text and panics
};

// Ids of 1 to 30 characters are accepted; the empty id, 31 characters and
// more than 36 are invalid. Ids of 32 to 36 characters are read as five
// groups of 8, 4, 4, 4 and 12 hexadecimal digits, each optionally preceded
// by one dash; characters left over are ignored.
IdVerdict ParseId(std::string_view id, std::string* detail);

}  // namespace coresim

#endif  // TARN_TOOLS_CORESIM_IDS_H_
