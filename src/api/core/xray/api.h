// The Xray driver: one gRPC channel per core API endpoint, users spread over
// the endpoints by account hash.
#ifndef TARN_API_CORE_XRAY_API_H_
#define TARN_API_CORE_XRAY_API_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "api/core/core.h"
#include "api/core/xray/client.h"
#include "channel/keepalive.h"
#include "config/config.h"

namespace xray {

// Opens one plaintext channel per entry of config.Endpoints.Core, in order.
// A target that cannot be used, or an empty list, ends the process with a
// message on standard error and status 2.
std::unique_ptr<::core::Core> New(const config::Config& config);

// What the driver reads of the configuration.
struct Settings {
  std::vector<std::string> endpoints;  // endpoints.core, in order
  config::Inbounds inbounds;
  config::Options options;
  // endpoints.keepalive: ping interval of every core channel; 0 = none.
  std::chrono::nanoseconds keepalive = channel::kDefaultKeepalive;
};
Settings SettingsOf(const config::Config& config);

// The position, among n endpoints, of the core that carries the user `hash`:
// the hash read as hexadecimal (two digits to a byte, either case, up to the
// first pair that is not hexadecimal; a lone last digit ignored), taken as
// one big-endian number, modulo n. n must not be 0.
size_t Position(std::string_view hash, size_t n);

// Thread-safe: read-only after construction; every operation builds its
// requests in its own storage and may run alongside any other, Close
// included (requests after Close fail with CANCELLED). Requests carry no
// deadline; a core that does not answer holds the calling thread.
class API : public ::core::Core {
 public:
  // Opens the endpoints of `settings`; fails on an empty list or on the
  // first target that gRPC cannot use.
  static absl::StatusOr<std::unique_ptr<API>> Dial(Settings settings);

  absl::Status AddUser(const proto::Account& account) override;
  // Closes every endpoint, each whatever happened to the others; returns
  // the last one's result.
  absl::Status Close() override;
  // Uplink plus downlink since the last call, each counter read and reset
  // on its own; a counter that cannot be read counts as 0.
  int64_t GetStats(const std::string& hash) override;
  absl::Status RemoveUser(const std::string& hash) override;

 private:
  API(std::vector<std::unique_ptr<Client>> clients, Settings settings);

  // The endpoint that carries the user `hash`.
  const Client& next(std::string_view hash) const;

  absl::Status addVless(const std::string& hash, const std::string& uuid);
  absl::Status addVmess(const std::string& hash, const std::string& uuid);
  absl::Status addTrojan(const std::string& hash, const std::string& password);
  absl::Status addShadowsocks(const std::string& hash,
                              const std::string& password, int64_t port);
  // Reads and resets one counter; the error when it could not be read.
  absl::StatusOr<int64_t> readCounter(const std::string& hash,
                                      const std::string& name);

  const std::vector<std::unique_ptr<Client>> clients_;
  const Settings config_;
};

}  // namespace xray

#endif  // TARN_API_CORE_XRAY_API_H_
