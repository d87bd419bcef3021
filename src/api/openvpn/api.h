// Traffic per OpenVPN common name, from the status file the server writes.
//
// Thread-safety: GetStats belongs to one caller (the metering loop); the
// session store's own operations take its lock and may be called anywhere.
#ifndef TARN_API_OPENVPN_API_H_
#define TARN_API_OPENVPN_API_H_

#include <memory>
#include <string>
#include <unordered_map>

#include "absl/status/statusor.h"
#include "config/config.h"

namespace openvpn {

// A pair of byte counts.
struct sessionStats {
  double TransmitBytes = 0;  // bytes sent by the server to the client
  double ReceiveBytes = 0;   // bytes received by the server from the client
};

// Traffic since the previous reading, per common name.
using Usage = std::unordered_map<std::string, sessionStats>;

class API;

// Makes a reader of the status file at `path` with an empty session store.
std::unique_ptr<API> New(const config::Config& config,
                         std::string path = "/stats.log");

}  // namespace openvpn

#endif  // TARN_API_OPENVPN_API_H_
