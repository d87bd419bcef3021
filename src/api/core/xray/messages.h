// The requests that the driver sends to a core, built from one account's
// fields. Pure functions: no I/O, no state, safe from any thread.
#ifndef TARN_API_CORE_XRAY_MESSAGES_H_
#define TARN_API_CORE_XRAY_MESSAGES_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "app/proxyman/command/command.pb.h"
#include "common/serial/typed_message.pb.h"

namespace xray {

// Wraps a message as the core expects: its bare full name and its bytes.
common::serial::TypedMessage Wrap(const google::protobuf::Message& message);

// AlterInbound requests that add the user (email = hash, level 0) to the
// shared inbound `tag` with the protocol's account.
app::proxyman::command::AlterInboundRequest AddVlessUser(
    const std::string& tag, const std::string& hash, const std::string& uuid,
    const std::string& flow, const std::string& encryption);
app::proxyman::command::AlterInboundRequest AddVmessUser(
    const std::string& tag, const std::string& hash, const std::string& uuid);
app::proxyman::command::AlterInboundRequest AddTrojanUser(
    const std::string& tag, const std::string& hash,
    const std::string& password);

// The AlterInbound request that removes the user `hash` from inbound `tag`.
app::proxyman::command::AlterInboundRequest RemoveUserRequest(
    const std::string& tag, const std::string& hash);

// The AddInbound request for the account's own Shadowsocks inbound, tagged
// with the hash, listening on 0.0.0.0:port. `port` must be in 1..65535.
app::proxyman::command::AddInboundRequest AddShadowsocksInbound(
    const std::string& hash, const std::string& password, int64_t port);

// Whether the driver sends `id` as a VLESS or VMess id. A core reads an id
// of 32 to 36 characters as five groups of 8, 4, 4, 4 and 12 hexadecimal
// digits, each after one optional "-", and ignores what follows the last
// group; such an id passes when the core accepts it. One the core would run
// out of text on (it panics) never passes, and neither does one with a
// non-hexadecimal character in a group (the core refuses it with an error:
// no request is spent on it). Shorter and longer ids are the core's to
// accept or refuse.
bool SafeUserId(std::string_view id);

}  // namespace xray

#endif  // TARN_API_CORE_XRAY_MESSAGES_H_
