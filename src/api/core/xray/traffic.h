// The per-user traffic of a QueryStats answer, read from the answer's bytes.
//
// A core's answer holds two counters per user: at 50,000 users on a core,
// 100,000 messages of some 180 bytes each as protobuf objects, beside the
// answer's own bytes. Read one counter at a time, the answer is never held
// as objects: only the bytes as received and the sums per user.
#ifndef TARN_API_CORE_XRAY_TRAFFIC_H_
#define TARN_API_CORE_XRAY_TRAFFIC_H_

#include <string_view>

#include "absl/status/status.h"
#include "api/core/core.h"
#include "google/protobuf/io/zero_copy_stream.h"

namespace xray {

// What every per-user counter's name starts with.
inline constexpr std::string_view kUserPrefix = "user>>>";

// Adds the values of the counters "user>>>HASH>>>traffic>>>uplink" and
// "...>>>downlink" of a serialized QueryStatsResponse to `traffic`, summed
// per HASH (saturating); other counters are ignored. A malformed answer (a
// length above 2^31-1 or beyond the input among them), or a name that is not
// UTF-8, is an error, exactly where protobuf's own parser refuses the bytes
// (rpc::ForEachRecord); what was read before it stays added.
absl::Status ParseUserTraffic(google::protobuf::io::ZeroCopyInputStream* input,
                              ::core::Traffic* traffic);

}  // namespace xray

#endif  // TARN_API_CORE_XRAY_TRAFFIC_H_
