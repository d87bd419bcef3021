#include "api/core/xray/messages.h"

#include "app/proxyman/config.pb.h"
#include "common/net/network.pb.h"
#include "common/protocol/user.pb.h"
#include "proxy/shadowsocks/config.pb.h"
#include "proxy/trojan/config.pb.h"
#include "proxy/vless/account.pb.h"
#include "proxy/vmess/account.pb.h"
#include "text/hex.h"

namespace xray {
namespace {

namespace command = app::proxyman::command;

// The IPv4 any-address, as the core reads an address: four zero bytes.
const std::string kAnyAddress(4, '\0');

command::AlterInboundRequest AddUser(const std::string& tag,
                                     const std::string& hash,
                                     const google::protobuf::Message& account) {
  command::AddUserOperation operation;
  common::protocol::User* user = operation.mutable_user();
  user->set_email(hash);
  *user->mutable_account() = Wrap(account);
  command::AlterInboundRequest request;
  request.set_tag(tag);
  *request.mutable_operation() = Wrap(operation);
  return request;
}

bool IsHex(std::string_view text) {
  for (char c : text) {
    if (text::HexValue(c) < 0) return false;
  }
  return true;
}

// Plain TCP on the port, with the socket settings that bind it.
transport::internet::StreamConfig ShadowsocksStream(int64_t port) {
  transport::internet::StreamConfig stream;
  stream.set_protocol_name("tcp");
  transport::internet::SocketConfig* socket = stream.mutable_socket_settings();
  socket->set_bind_address(kAnyAddress);
  socket->set_bind_port(static_cast<uint32_t>(port));
  return stream;
}

// Cores up to 25.9 read the stream settings at field 4 and an allocation
// strategy at 3; from 25.10 the stream settings moved to 3 and 4 became a
// bool. So the same stream bytes go at both numbers: a newer core takes 3
// and skips 4 (a wrong wire type), an older one takes 4 and reads 3 as an
// allocation strategy made only of fields it does not know (5 and 6), so of
// type Always. This holds only while the stream uses no field below 4,
// which would mean something to an allocation strategy.
app::proxyman::ReceiverConfig ShadowsocksReceiver(int64_t port) {
  app::proxyman::ReceiverConfig receiver;
  common::net::PortRange* range = receiver.mutable_port_list()->add_range();
  range->set_from(static_cast<uint16_t>(port));
  range->set_to(static_cast<uint16_t>(port));
  receiver.mutable_listen()->set_ip(kAnyAddress);
  const std::string stream = ShadowsocksStream(port).SerializeAsString();
  // Parsed, the bytes stay as unknown fields and are written back as they
  // are.
  receiver.mutable_allocation_strategy()->ParseFromString(stream);
  receiver.mutable_stream_settings()->ParseFromString(stream);
  receiver.set_receive_original_destination(true);
  return receiver;
}

}  // namespace

common::serial::TypedMessage Wrap(const google::protobuf::Message& message) {
  common::serial::TypedMessage typed;
  typed.set_type(message.GetDescriptor()->full_name());
  message.SerializeToString(typed.mutable_value());
  return typed;
}

command::AlterInboundRequest AddVlessUser(const std::string& tag,
                                          const std::string& hash,
                                          const std::string& uuid,
                                          const std::string& flow,
                                          const std::string& encryption) {
  proxy::vless::Account account;
  account.set_id(uuid);
  // Encryption only goes with a flow; without one both stay empty.
  if (!flow.empty()) {
    account.set_flow(flow);
    account.set_encryption(encryption);
  }
  return AddUser(tag, hash, account);
}

command::AlterInboundRequest AddVmessUser(const std::string& tag,
                                          const std::string& hash,
                                          const std::string& uuid) {
  proxy::vmess::Account account;
  account.set_id(uuid);
  return AddUser(tag, hash, account);
}

command::AlterInboundRequest AddTrojanUser(const std::string& tag,
                                           const std::string& hash,
                                           const std::string& password) {
  proxy::trojan::Account account;
  account.set_password(password);
  return AddUser(tag, hash, account);
}

command::AlterInboundRequest RemoveUserRequest(const std::string& tag,
                                               const std::string& hash) {
  command::RemoveUserOperation operation;
  operation.set_email(hash);
  command::AlterInboundRequest request;
  request.set_tag(tag);
  *request.mutable_operation() = Wrap(operation);
  return request;
}

command::AddInboundRequest AddShadowsocksInbound(const std::string& hash,
                                                 const std::string& password,
                                                 int64_t port) {
  proxy::shadowsocks::Account account;
  account.set_password(password);
  account.set_cipher_type(proxy::shadowsocks::CHACHA20_POLY1305);
  proxy::shadowsocks::ServerConfig server;
  common::protocol::User* user = server.add_users();
  user->set_email(hash);
  *user->mutable_account() = Wrap(account);
  server.add_network(common::net::TCP);
  server.add_network(common::net::UDP);

  command::AddInboundRequest request;
  core::InboundHandlerConfig* inbound = request.mutable_inbound();
  inbound->set_tag(hash);
  *inbound->mutable_receiver_settings() = Wrap(ShadowsocksReceiver(port));
  *inbound->mutable_proxy_settings() = Wrap(server);
  return request;
}

bool SafeUserId(std::string_view id) {
  if (id.size() < 32 || id.size() > 36) return true;
  size_t at = 0;
  for (size_t digits : {8, 4, 4, 4, 12}) {
    if (at < id.size() && id[at] == '-') ++at;
    if (id.size() - at < digits) return false;        // the core would panic
    if (!IsHex(id.substr(at, digits))) return false;  // it would refuse
    at += digits;
  }
  return true;  // what follows the last group is ignored
}

}  // namespace xray
