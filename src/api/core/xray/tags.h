// The inbound tags of the configuration, checked before any request is
// sent: one shared inbound serves one protocol.
#ifndef TARN_API_CORE_XRAY_TAGS_H_
#define TARN_API_CORE_XRAY_TAGS_H_

#include "absl/status/status.h"
#include "config/config.h"

namespace xray {

// An error naming the two keys when two non-empty tags of inbounds.vless,
// inbounds.vmess and inbounds.trojan are equal: the core would then get an
// account of one protocol for the inbound of another, which makes a 1.8
// core panic. Empty tags (protocol not served) never clash.
absl::Status CheckDistinctTags(const config::Inbounds& inbounds);

}  // namespace xray

#endif  // TARN_API_CORE_XRAY_TAGS_H_
