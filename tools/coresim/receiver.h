// How a core of a given release reads the bytes of an
// xray.app.proxyman.ReceiverConfig: field numbers by layout (see Layout),
// fields of an unknown number or of the wrong wire type skipped, a field
// of a known number that does not parse failing the whole request.
#ifndef TARN_TOOLS_CORESIM_RECEIVER_H_
#define TARN_TOOLS_CORESIM_RECEIVER_H_

#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "common/net/address.pb.h"
#include "common/net/port.pb.h"
#include "coresim/version.h"
#include "transport/internet/config.pb.h"

namespace coresim {

// What the core makes of a receiver.
struct Receiver {
  xray::common::net::PortList port_list;
  xray::common::net::IPOrDomain listen;
  bool has_listen = false;
  // Absent: the core's default, plain TCP without socket settings.
  std::optional<xray::transport::internet::StreamConfig> stream;
};

// The receiver as a core of `version` reads `bytes`. Errors: UNKNOWN with
// the text the core answers; INVALID_ARGUMENT when the part the core uses
// carries fields our definitions do not describe (the sender's definitions
// differ from ours).
absl::StatusOr<Receiver> ReadReceiver(const Version& version,
                                      const std::string& bytes);

}  // namespace coresim

#endif  // TARN_TOOLS_CORESIM_RECEIVER_H_
