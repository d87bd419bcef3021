#include "absl/strings/str_cat.h"
#include "api/core/xray/api.h"
#include "api/core/xray/messages.h"

namespace xray {
namespace {

namespace command = app::proxyman::command;

absl::Status AlterInbound(const Client& client,
                          const command::AlterInboundRequest& request) {
  absl::StatusOr<std::shared_ptr<HandlerService::Stub>> service =
      client.Handler();
  if (!service.ok()) return service.status();
  grpc::ClientContext context;
  command::AlterInboundResponse response;
  return FromGrpc((*service)->AlterInbound(&context, request, &response));
}

absl::Status AddInbound(const Client& client,
                        const command::AddInboundRequest& request) {
  absl::StatusOr<std::shared_ptr<HandlerService::Stub>> service =
      client.Handler();
  if (!service.ok()) return service.status();
  grpc::ClientContext context;
  command::AddInboundResponse response;
  return FromGrpc((*service)->AddInbound(&context, request, &response));
}

absl::Status RemoveInbound(const Client& client, const std::string& tag) {
  absl::StatusOr<std::shared_ptr<HandlerService::Stub>> service =
      client.Handler();
  if (!service.ok()) return service.status();
  grpc::ClientContext context;
  command::RemoveInboundRequest request;
  request.set_tag(tag);
  command::RemoveInboundResponse response;
  return FromGrpc((*service)->RemoveInbound(&context, request, &response));
}

// A core crashes on an id that looks like a UUID but is not one, so such an
// id is never sent. It is not named in the error: it is the user's secret.
absl::Status CheckUserId(const std::string& hash, const std::string& uuid) {
  if (SafeUserId(uuid)) return absl::OkStatus();
  return absl::InvalidArgumentError(
      absl::StrCat("account ", hash, ": uuid is not a well-formed UUID"));
}

}  // namespace

absl::Status API::addVless(const std::string& hash, const std::string& uuid) {
  if (absl::Status status = CheckUserId(hash, uuid); !status.ok()) {
    return status;
  }
  const config::Options& options = config_.options;
  return AlterInbound(
      next(hash), AddVlessUser(config_.inbounds.Vless, hash, uuid, options.Flow,
                               options.Encryption));
}

absl::Status API::addVmess(const std::string& hash, const std::string& uuid) {
  if (absl::Status status = CheckUserId(hash, uuid); !status.ok()) {
    return status;
  }
  return AlterInbound(next(hash),
                      AddVmessUser(config_.inbounds.Vmess, hash, uuid));
}

absl::Status API::addTrojan(const std::string& hash,
                            const std::string& password) {
  return AlterInbound(next(hash),
                      AddTrojanUser(config_.inbounds.Trojan, hash, password));
}

absl::Status API::addShadowsocks(const std::string& hash,
                                 const std::string& password, int64_t port) {
  if (port == 0) return absl::OkStatus();
  // Cut to 16 bits, a port out of range would open another account's port.
  if (port < 0 || port > 65535) {
    return absl::InvalidArgumentError(absl::StrCat("account ", hash,
                                                   ": shadowsocks port ", port,
                                                   " is out of range 1-65535"));
  }
  return AddInbound(next(hash), AddShadowsocksInbound(hash, password, port));
}

absl::Status API::AddUser(const proto::Account& account) {
  const config::Inbounds& inbounds = config_.inbounds;
  absl::Status last;
  if (inbounds.Shadowsocks) {
    last = addShadowsocks(account.hash(), account.password(), account.port());
  }
  if (!inbounds.Trojan.empty()) {
    last = addTrojan(account.hash(), account.password());
  }
  if (!inbounds.Vmess.empty()) last = addVmess(account.hash(), account.uuid());
  if (!inbounds.Vless.empty()) last = addVless(account.hash(), account.uuid());
  return last;
}

absl::Status API::RemoveUser(const std::string& hash) {
  const config::Inbounds& inbounds = config_.inbounds;
  absl::Status last;
  for (const std::string* tag :
       {&inbounds.Vmess, &inbounds.Vless, &inbounds.Trojan}) {
    if (!tag->empty())
      last = AlterInbound(next(hash), RemoveUserRequest(*tag, hash));
  }
  if (inbounds.Shadowsocks) last = RemoveInbound(next(hash), hash);
  return last;
}

}  // namespace xray
