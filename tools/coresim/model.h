// The state of a simulated core and its answers to Xray API requests, as a
// real core gives them. Thread-safe: one mutex guards all state; payloads
// are decoded before it is taken.
#ifndef TARN_TOOLS_CORESIM_MODEL_H_
#define TARN_TOOLS_CORESIM_MODEL_H_

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "app/proxyman/command/command.pb.h"
#include "app/stats/command/command.pb.h"
#include "coresim/version.h"
#include "transport/internet/config.pb.h"

namespace coresim {

enum class Protocol { kVless, kVmess, kTrojan, kShadowsocks, kNoUsers };

class Model {
 public:
  // `loud`: print every fault on standard error as it happens. `version`:
  // the release whose layouts and answers the model follows.
  Model(const std::map<std::string, Protocol>& inbounds, bool loud,
        Version version = {});
  const Version& version() const { return version_; }

  grpc::Status AddInbound(
      const xray::app::proxyman::command::AddInboundRequest&);
  grpc::Status RemoveInbound(
      const xray::app::proxyman::command::RemoveInboundRequest&);
  grpc::Status AlterInbound(
      const xray::app::proxyman::command::AlterInboundRequest&);
  grpc::Status GetStats(const xray::app::stats::command::GetStatsRequest&,
                        xray::app::stats::command::GetStatsResponse*);
  grpc::Status QueryStats(const xray::app::stats::command::QueryStatsRequest&,
                          xray::app::stats::command::QueryStatsResponse*);
  // What the core holds (the server answers UNIMPLEMENTED for releases
  // that lack the method).
  grpc::Status GetInboundUsers(
      const xray::app::proxyman::command::GetInboundUserRequest&,
      xray::app::proxyman::command::GetInboundUserResponse*);
  grpc::Status ListInbounds(
      const xray::app::proxyman::command::ListInboundsRequest&,
      xray::app::proxyman::command::ListInboundsResponse*);

  // Back to the state of a core that has just started: the configured
  // inbounds without users, no own inbounds, no counters. Faults stay.
  void Reset();

  // Inspection and traffic, for tests.
  std::optional<Protocol> InboundProtocol(const std::string& tag) const;
  std::vector<std::string> Inbounds() const;
  // Emails as added, sorted; empty when the tag is unknown.
  std::vector<std::string> Users(const std::string& tag) const;
  // The id or password a user of `tag` was added with; none when absent.
  std::optional<std::string> Secret(const std::string& tag,
                                    const std::string& email) const;
  // The ports an inbound listens on (none when there is no such inbound).
  std::vector<uint32_t> Ports(const std::string& tag) const;
  // The stream settings an own inbound runs with, as the core read them;
  // none when there is no such inbound or it runs on the defaults.
  std::optional<xray::transport::internet::StreamConfig> Stream(
      const std::string& tag) const;
  // Counts traffic of a user that some inbound holds, creating its two
  // counters at the first call as a core does at the first connection.
  // Returns false when no inbound holds the email.
  bool AddTraffic(const std::string& email, int64_t uplink, int64_t downlink);
  void SetCounter(const std::string& name, int64_t value);
  // Adds to a counter, creating it at zero, as a core counts traffic; for
  // callers that know the user is present (no search through the inbounds).
  void AddToCounter(const std::string& name, int64_t amount);
  std::optional<int64_t> Counter(const std::string& name) const;

  // Requests that would crash a real core or carry a malformed payload.
  bool crashed() const;
  std::vector<std::string> faults() const;
  // Records a fault and returns the error that the caller answers with.
  grpc::Status Fault(const std::string& what, bool crash);

 private:
  struct User {
    std::string email;  // as added; keyed lower-cased
    std::string account_type;
    std::string secret;  // its id (VLESS, VMess) or password
  };
  struct Inbound {
    Protocol protocol;
    std::vector<uint32_t> ports;  // claimed listening ports
    std::optional<xray::transport::internet::StreamConfig> stream;
    std::unordered_map<std::string, User> users;
  };

  grpc::Status AddUser(const std::string& tag,
                       const xray::common::serial::TypedMessage& operation);
  grpc::Status RemoveUser(const std::string& tag, const std::string& email);
  // The inbound for AlterInbound, or the core's error.
  grpc::Status FindHolder(const std::string& tag, Inbound** inbound)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  grpc::Status Register(
      const std::string& tag, std::vector<uint32_t> ports,
      std::vector<User> users,
      std::optional<xray::transport::internet::StreamConfig> stream);

  const std::map<std::string, Protocol> configured_;
  const bool loud_;
  const Version version_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Inbound> inbounds_ ABSL_GUARDED_BY(mu_);
  std::unordered_map<uint32_t, std::string> ports_ ABSL_GUARDED_BY(mu_);
  std::unordered_map<std::string, int64_t> counters_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> faults_ ABSL_GUARDED_BY(mu_);
  bool crashed_ ABSL_GUARDED_BY(mu_) = false;
};

// The core's package prefix for a protocol's user manager.
const char* UserPackage(Protocol protocol);

}  // namespace coresim

#endif  // TARN_TOOLS_CORESIM_MODEL_H_
