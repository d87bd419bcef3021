// The Xray release a simulated core answers as: which ReceiverConfig layout
// it reads and which texts and codes its answers carry.
#ifndef TARN_TOOLS_CORESIM_VERSION_H_
#define TARN_TOOLS_CORESIM_VERSION_H_

#include <compare>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace coresim {

struct Version {
  int major = 1;
  int minor = 8;
  int patch = 1;
  auto operator<=>(const Version&) const = default;
};

// "1.8.1", "v24.11.5" or "26.7" (patch 0); none for anything else.
std::optional<Version> ParseVersion(std::string_view text);
std::string VersionText(const Version& version);
inline std::ostream& operator<<(std::ostream& out, const Version& version) {
  return out << VersionText(version);
}

// The field numbers of xray.app.proxyman.ReceiverConfig over the releases.
enum class Layout {
  kR1,  // up to 24.9.7: allocation 3, stream 4, domain_override 7, sniffing 8
  kR2,  // 24.9.16 to 25.9.11: sniffing at 7, domain_override gone
  kR3,  // from 25.10.15: stream 3, receive_original_destination 4, sniffing 6
};
Layout LayoutOf(const Version& version);

}  // namespace coresim

#endif  // TARN_TOOLS_CORESIM_VERSION_H_
