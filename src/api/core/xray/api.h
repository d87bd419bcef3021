// The Xray driver: one gRPC channel per core API endpoint, users spread over
// the endpoints by account hash.
#ifndef TARN_API_CORE_XRAY_API_H_
#define TARN_API_CORE_XRAY_API_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "api/core/core.h"
#include "api/core/xray/answers.h"
#include "api/core/xray/client.h"
#include "api/core/xray/messages.h"
#include "observer/core.h"
#include "channel/keepalive.h"
#include "config/config.h"

namespace xray {

// Whether the configuration's `core` names this driver: "xray" in any
// letter case. Any other name leaves the node without a core driver.
bool Selected(const config::Config& config);

// Opens one plaintext channel per entry of config.Endpoints.Core, in order.
// A target that cannot be used, an empty list, or two shared inbounds with
// the same tag (CheckDistinctTags) end the process with a message on
// standard error and status 2.
// `observe`, when set, gives each endpoint its observer.
std::unique_ptr<::core::Core> New(const config::Config& config,
                                  ObserverFactory observe = {});

// What the driver reads of the configuration.
struct Settings {
  std::vector<std::string> endpoints;  // endpoints.core, in order
  config::Inbounds inbounds;
  config::Options options;
  EndpointOptions endpoint;  // deadline (endpoints.timeout) and window
  // endpoints.keepalive: ping interval of every core channel; 0 = none.
  std::chrono::nanoseconds keepalive = channel::kDefaultKeepalive;
  // Gives each endpoint its observer (endpoint.observer is then ignored).
  ObserverFactory observe;
};
Settings SettingsOf(const config::Config& config);

// The position, among n endpoints, of the core that carries the user `hash`:
// the hash read as hexadecimal (two digits to a byte, either case, up to the
// first pair that is not hexadecimal; a lone last digit ignored), taken as
// one big-endian number, modulo n. n must not be 0.
size_t Position(std::string_view hash, size_t n);

// Thread-safe: the endpoint list is fixed after construction; every
// operation builds its requests in its own storage and may run alongside any
// other, Close included (requests after Close fail with CANCELLED). The
// requests of one operation go one after another, each once the previous
// one has ended; operations of different accounts overlap, each endpoint
// keeping its own window (see client.h), so a core that stops answering
// delays only the users it carries.
class API : public ::core::Core {
 public:
  // Opens the endpoints of `settings`; fails on an empty list or on the
  // first target that gRPC cannot use.
  static absl::StatusOr<std::unique_ptr<API>> Dial(Settings settings);

  std::vector<::core::Slot> Slots() const override;
  absl::Status Refusal(::core::Slot slot, std::string_view uuid,
                       int64_t port) const override;
  // Shadowsocks: the account's own inbound (AddInbound, RemoveInbound of
  // the tag that is its hash); the others: a user of the slot's configured
  // shared inbound (AlterInbound). Requests go to the hash's endpoint.
  void AddAsync(::core::Slot slot, const proto::Account& account,
                ::core::StatusFunc done) override;
  void RemoveAsync(::core::Slot slot, const std::string& hash,
                   ::core::StatusFunc done) override;
  bool AlreadyPresent(const absl::Status& status) const override {
    return SaysAlreadyPresent(status);
  }
  bool AlreadyAbsent(const absl::Status& status) const override {
    return SaysAlreadyAbsent(status);
  }
  // Uplink plus downlink since the last call, each counter read and reset
  // on its own, uplink first; a counter that cannot be read counts as 0.
  void GetStatsAsync(const std::string& hash, ::core::BytesFunc done) override;
  // One QueryStats of every per-user counter ("user>>>"), or sixteen
  // ("user>>>0" to "user>>>f") in turn, summed per hash; inbound and
  // outbound counters are neither read nor reset.
  void QueryTrafficAsync(size_t shard, ::core::TrafficQuery query,
                         ::core::ReadingFunc done) override;
  void UptimeAsync(size_t shard, ::core::UptimeFunc done) override;
  // Shadowsocks: the own inbounds among ListInbounds' tags; the others:
  // GetInboundUsers of the slot's shared inbound. Only users and inbounds
  // named by an account hash are told.
  void ListSlotAsync(size_t shard, ::core::Slot slot,
                     ::core::HeldFunc done) override;
  size_t Shards() const override { return clients_.size(); }
  size_t ShardOf(const std::string& hash) const override {
    return Position(hash, clients_.size());
  }
  // Closes every endpoint, each whatever happened to the others; returns
  // the last one's result.
  absl::Status Close() override;

 private:
  // One request of an operation, started once the previous one has ended.
  using Step = std::function<void(::core::StatusFunc)>;

  API(std::vector<std::unique_ptr<Client>> clients, Settings settings);

  // The endpoint that carries the user `hash`.
  Client& next(std::string_view hash) const;

  // The configured tag of a shared-inbound slot.
  const std::string& TagOf(::core::Slot slot) const;
  Step addVless(const std::string& hash, const std::string& uuid);
  Step addVmess(const std::string& hash, const std::string& uuid);
  Step addTrojan(const std::string& hash, const std::string& password);
  Step addShadowsocks(const std::string& hash, const std::string& password,
                      int64_t port);

  const std::vector<std::unique_ptr<Client>> clients_;
  const Settings config_;
};

}  // namespace xray

#endif  // TARN_API_CORE_XRAY_API_H_
