// One core API endpoint: a plaintext gRPC channel and the two Xray services
// bound to it.
#ifndef TARN_API_CORE_XRAY_CLIENT_H_
#define TARN_API_CORE_XRAY_CLIENT_H_

#include <grpcpp/grpcpp.h>

#include <memory>
#include <mutex>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "app/proxyman/command/command.grpc.pb.h"
#include "app/stats/command/command.grpc.pb.h"

namespace xray {

using HandlerService = app::proxyman::command::HandlerService;
using StatsService = app::stats::command::StatsService;

// Thread-safe: requests may run on many threads at once, also while Close
// runs. gRPC channels cannot be closed as such; closing drops this client's
// hold on the channel (it goes away once the requests in flight are done)
// and makes later requests fail with CANCELLED.
class Client {
 public:
  // Opens a channel to `target` without transport security, with `args`
  // (keepalive). The connection is made in the background, so a core that
  // is down is not noticed here; a target that gRPC cannot use at all gives
  // an error.
  static absl::StatusOr<std::unique_ptr<Client>> Dial(
      const std::string& target, const grpc::ChannelArguments& args);

  // The services bound to the channel, or CANCELLED once closed. The
  // returned stub keeps the channel alive for as long as it is held.
  absl::StatusOr<std::shared_ptr<HandlerService::Stub>> Handler() const;
  absl::StatusOr<std::shared_ptr<StatsService::Stub>> Stats() const;

  // Releases the channel. A second close fails with FAILED_PRECONDITION.
  absl::Status Close();

 private:
  struct Conn;
  explicit Client(std::shared_ptr<Conn> conn);

  absl::StatusOr<std::shared_ptr<Conn>> conn() const;

  mutable std::mutex mu_;
  std::shared_ptr<Conn> conn_ ABSL_GUARDED_BY(mu_);
};

// A gRPC status as the module hands it on.
absl::Status FromGrpc(const grpc::Status& status);

}  // namespace xray

#endif  // TARN_API_CORE_XRAY_CLIENT_H_
