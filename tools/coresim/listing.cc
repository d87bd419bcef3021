// What a simulated core tells of what it holds: GetInboundUsers (from Xray
// 24.11.5) and ListInbounds (from 25.6.7).
#include <utility>

#include "absl/strings/ascii.h"
#include "coresim/model.h"
#include "proxy/trojan/config.pb.h"
#include "proxy/vless/account.pb.h"
#include "proxy/vmess/account.pb.h"

namespace coresim {
namespace {

namespace command = xray::app::proxyman::command;

// A core rebuilds an id from its 16 bytes: lower case, with four dashes.
std::string CanonicalId(const std::string& id) {
  std::string digits;
  for (char c : id) {
    if (c != '-') digits.push_back(absl::ascii_tolower(c));
  }
  if (digits.size() < 32) return id;
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" +
         digits.substr(12, 4) + "-" + digits.substr(16, 4) + "-" +
         digits.substr(20, 12);
}

// The account of a user as a core gives it back.
xray::common::serial::TypedMessage AccountOf(Protocol protocol,
                                             const std::string& type,
                                             const std::string& secret) {
  xray::common::serial::TypedMessage typed;
  typed.set_type(type);
  if (protocol == Protocol::kTrojan) {
    xray::proxy::trojan::Account trojan;
    trojan.set_password(secret);
    typed.set_value(trojan.SerializeAsString());
  } else if (protocol == Protocol::kVmess) {
    xray::proxy::vmess::Account vmess;
    vmess.set_id(CanonicalId(secret));
    typed.set_value(vmess.SerializeAsString());
  } else if (protocol == Protocol::kVless) {
    xray::proxy::vless::Account vless;
    vless.set_id(CanonicalId(secret));
    typed.set_value(vless.SerializeAsString());
  }
  return typed;
}

}  // namespace

grpc::Status Model::GetInboundUsers(
    const command::GetInboundUserRequest& request,
    command::GetInboundUserResponse* response) {
  std::lock_guard lock(mu_);
  Inbound* inbound = nullptr;
  if (grpc::Status status = FindHolder(request.tag(), &inbound); !status.ok()) {
    return status;
  }
  if (!request.email().empty()) {
    // A missing user is an OK answer with one empty user.
    auto it = inbound->users.find(absl::AsciiStrToLower(request.email()));
    auto* user = response->add_users();
    if (it == inbound->users.end()) return grpc::Status::OK;
    user->set_email(it->second.email);
    *user->mutable_account() = AccountOf(
        inbound->protocol, it->second.account_type, it->second.secret);
    return grpc::Status::OK;
  }
  for (const auto& [key, held] : inbound->users) {
    auto* user = response->add_users();
    user->set_email(held.email);
    *user->mutable_account() =
        AccountOf(inbound->protocol, held.account_type, held.secret);
  }
  return grpc::Status::OK;
}

grpc::Status Model::ListInbounds(const command::ListInboundsRequest& request,
                                 command::ListInboundsResponse* response) {
  // Releases before 25.7.23 do not read is_only_tags and answer with whole
  // configurations; the simulator names the proxy's type in them.
  const bool only_tags =
      request.is_only_tags() && version_ >= Version{25, 7, 23};
  std::lock_guard lock(mu_);
  for (const auto& [tag, inbound] : inbounds_) {
    auto* config = response->add_inbounds();
    config->set_tag(tag);
    if (only_tags) continue;
    config->mutable_proxy_settings()->set_type(
        inbound.protocol == Protocol::kShadowsocks
            ? "xray.proxy.shadowsocks.ServerConfig"
            : "");
  }
  return grpc::Status::OK;
}

}  // namespace coresim
