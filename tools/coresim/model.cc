/*
 * Answers requests to add and remove inbounds and to read traffic counters, against tables held in
 * memory. An add is checked and decoded in full without the lock, and only then does Register take
 * the lock and change the tables. The inbound table and the port table must agree: a port is
 * claimed when its inbound is registered and freed when that inbound is removed. Requests that
 * would crash a core or cannot be decoded go through Fault, which records them; ordinary refusals
 * are returned without a record.
 */
#include "coresim/model.h"

#include <algorithm>
#include <iostream>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "app/proxyman/config.pb.h"
#include "coresim/answers.h"
#include "coresim/decode.h"
#include "coresim/ids.h"
#include "coresim/receiver.h"
#include "proxy/shadowsocks/config.pb.h"

namespace coresim {
namespace {

namespace command = xray::app::proxyman::command;
namespace stats = xray::app::stats::command;

// Where a payload of a type that cannot stand in its place is a panic (a
// failed type assertion) in a real core, and an unknown type an error.
grpc::Status WrongType(Model* model, const std::string& type,
                       const std::string& expected) {
  // A known type in the wrong place is recorded as a crash, while an unknown one is just an error
  // answer and leaves no fault behind.
  if (KnownType(type)) {
    return model->Fault(absl::StrCat(type, " where ", expected, " belongs"),
                        true);
  }
  return Unknown(UnknownTypeText(model->version(), type));
}

}  // namespace

const char* UserPackage(Protocol protocol) {
  switch (protocol) {
    case Protocol::kVless:
      return "proxy/vless";
    case Protocol::kVmess:
      return "proxy/vmess/inbound";
    case Protocol::kTrojan:
      return "proxy/trojan";
    case Protocol::kShadowsocks:
      return "proxy/shadowsocks";
    case Protocol::kNoUsers:
      break;
  }
  // Reached for kNoUsers. FindHolder turns such inbounds away first, so the user operations do not
  // get this far with one.
  return "proxy/dokodemo";
}

Model::Model(const std::map<std::string, Protocol>& inbounds, bool loud,
             Version version)
    : configured_(inbounds), loud_(loud), version_(version) {
  Reset();
}

// Configured inbounds come back with a protocol only. They claim no ports, so a later AddInbound
// cannot collide with them.
void Model::Reset() {
  std::lock_guard lock(mu_);
  inbounds_.clear();
  ports_.clear();
  counters_.clear();
  for (const auto& [tag, protocol] : configured_) {
    inbounds_[tag].protocol = protocol;
  }
}

// Takes mu_ itself, and std::mutex is not recursive, so a caller that already holds the lock would
// deadlock here.
grpc::Status Model::Fault(const std::string& what, bool crash) {
  if (loud_) {
    std::cerr << (crash ? "coresim: CRASH: " : "coresim: MALFORMED: ") << what
              << std::endl;
  }
  std::lock_guard lock(mu_);
  faults_.push_back(what);
  // Sticky: once a crash has been seen, later malformed requests do not clear it, and neither does
  // Reset.
  crashed_ = crashed_ || crash;
  return grpc::Status(grpc::StatusCode::INTERNAL,
                      absl::StrCat(crash ? "coresim: a real core crashes on "
                                         : "coresim: malformed request: ",
                                   what));
}

bool Model::crashed() const {
  std::lock_guard lock(mu_);
  return crashed_;
}

std::vector<std::string> Model::faults() const {
  std::lock_guard lock(mu_);
  return faults_;
}

grpc::Status Model::AddInbound(const command::AddInboundRequest& request) {
  if (!request.has_inbound()) return Fault("AddInbound without inbound", true);
  const xray::core::InboundHandlerConfig& config = request.inbound();
  if (!config.has_receiver_settings() || !config.has_proxy_settings()) {
    return Fault("AddInbound without receiver or proxy settings", true);
  }
  // Serves only to supply the expected type name; the bytes themselves are read by ReadReceiver.
  xray::app::proxyman::ReceiverConfig receiver;
  if (config.receiver_settings().type() != receiver.GetTypeName()) {
    return WrongType(this, config.receiver_settings().type(),
                     receiver.GetTypeName());
  }
  xray::proxy::shadowsocks::ServerConfig server;
  if (config.proxy_settings().type() != server.GetTypeName()) {
    return WrongType(this, config.proxy_settings().type(),
                     server.GetTypeName());
  }
  // The receiver is read by this release's layout, which may leave some
  // of its fields unknown on purpose.
  absl::StatusOr<Receiver> read =
      ReadReceiver(version_, config.receiver_settings().value());
  // This code means that the sender's definitions differ from ours, so it is recorded as a fault.
  // Other read errors are answers a core would give and are passed on as they are.
  if (absl::IsInvalidArgument(read.status())) {
    return Fault(std::string(read.status().message()), false);
  }
  if (!read.ok()) return Unknown(std::string(read.status().message()));
  if (std::optional<std::string> bad =
          Decode(config.proxy_settings(), &server)) {
    return Fault(*bad, false);
  }
  if (read->port_list.range_size() == 0) {
    return Fault("AddInbound without a port list", true);
  }
  std::vector<uint32_t> ports;
  for (const xray::common::net::PortRange& range : read->port_list.range()) {
    // The second bound caps the list and keeps the counter from wrapping when the range ends at
    // the largest uint32. A range of 65534 to 70000 gives 65534 and 65535; one whose start is
    // above its end gives nothing.
    for (uint32_t port = range.from(); port <= range.to() && port <= 65535;
         ++port) {
      if (port == 0 && read->listen.has_ip()) {
        return Fault("AddInbound of port 0 on an IP listen address", true);
      }
      ports.push_back(port);
    }
  }
  std::vector<User> users;
  for (const xray::common::protocol::User& user : server.users()) {
    xray::proxy::shadowsocks::Account account;
    if (std::optional<std::string> bad = Decode(user.account(), &account)) {
      return Fault(*bad, false);
    }
    users.push_back(
        User{user.email(), user.account().type(), account.password()});
  }
  return Register(config.tag(), std::move(ports), std::move(users),
                  std::move(read->stream));
}

grpc::Status Model::Register(
    const std::string& tag, std::vector<uint32_t> ports,
    std::vector<User> users,
    std::optional<xray::transport::internet::StreamConfig> stream) {
  std::lock_guard lock(mu_);
  // Checked before anything is written, so a duplicate tag leaves the existing inbound as it was.
  if (inbounds_.count(tag) > 0) {
    return Unknown("app/proxyman/inbound: existing tag found: " + tag);
  }
  // The tag is registered before the listener starts, and stays so when
  // the port is taken.
  Inbound& inbound = inbounds_[tag];
  inbound.protocol = Protocol::kShadowsocks;
  inbound.stream = std::move(stream);
  for (User& user : users) {
    // The key is made before the move empties the user. Emails that differ only in case share a
    // key, and the last one in the request wins.
    std::string key = absl::AsciiStrToLower(user.email);
    inbound.users[key] = std::move(user);
  }
  // All ports are checked before one is claimed. If 1000 to 1002 are asked for and 1001 is taken,
  // none is claimed and the new inbound keeps an empty port list, so removing it later cannot free
  // a port that belongs to another.
  for (uint32_t port : ports) {
    if (ports_.count(port) > 0) {
      return Unknown(absl::StrCat(
          "app/proxyman/inbound: failed to listen TCP on ", port,
          " > listen tcp 0.0.0.0:", port, ": bind: address already in use"));
    }
  }
  for (uint32_t port : ports) ports_[port] = tag;
  inbound.ports = std::move(ports);
  return grpc::Status::OK;
}

grpc::Status Model::RemoveInbound(
    const command::RemoveInboundRequest& request) {
  std::lock_guard lock(mu_);
  auto it = inbounds_.find(request.tag());
  // An empty tag is refused even if an inbound is registered under it.
  if (request.tag().empty() || it == inbounds_.end()) {
    return Unknown(NoClueText(version_));
  }
  // Must come before the erase, which destroys the port list being walked.
  for (uint32_t port : it->second.ports) ports_.erase(port);
  inbounds_.erase(it);
  return grpc::Status::OK;
}

grpc::Status Model::GetStats(const stats::GetStatsRequest& request,
                             stats::GetStatsResponse* response) {
  std::lock_guard lock(mu_);
  auto it = counters_.find(request.name());
  if (it == counters_.end()) {
    return MissingCounter(version_, request.name());
  }
  response->mutable_stat()->set_name(request.name());
  response->mutable_stat()->set_value(it->second);
  // The response already holds the old value. The counter is zeroed, not erased, so the next
  // request finds it and reads 0.
  if (request.reset()) it->second = 0;
  return grpc::Status::OK;
}

grpc::Status Model::QueryStats(const stats::QueryStatsRequest& request,
                               stats::QueryStatsResponse* response) {
  std::lock_guard lock(mu_);
  for (auto& [name, value] : counters_) {
    // The pattern is a plain substring, and an empty one matches every counter. No match is still
    // OK with an empty response, unlike GetStats, and the order of the results is unspecified.
    if (name.find(request.pattern()) == std::string::npos) continue;
    stats::Stat* stat = response->add_stat();
    stat->set_name(name);
    stat->set_value(value);
    if (request.reset()) value = 0;
  }
  return grpc::Status::OK;
}

}  // namespace coresim
