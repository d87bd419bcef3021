// One core API endpoint: a plaintext gRPC channel, the two Xray services
// bound to it, and the endpoint's own window of requests in flight.
//
// Requests are asynchronous (gRPC's callback API): each waits for a slot of
// the window, is sent with a deadline counted from its sending, and hands
// its outcome to `done` on a gRPC thread (or on the caller's, when it fails
// before anything is sent). A core that stops answering fills only its own
// window; its requests end with DEADLINE_EXCEEDED and no thread waits on it.
//
// Thread-safety: requests may be made from any thread at once, also while
// Close runs. gRPC channels cannot be closed as such: Close drops this
// client's hold on the channel, cancels the requests in flight (they end
// with CANCELLED) and makes later ones fail with CANCELLED "core api
// connection is closed". The destructor closes and waits until every
// request has ended, so no callback outlives the client.
#ifndef TARN_API_CORE_XRAY_CLIENT_H_
#define TARN_API_CORE_XRAY_CLIENT_H_

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "api/core/core.h"
#include "api/core/window.h"
#include "app/proxyman/command/command.grpc.pb.h"
#include "app/stats/command/command.grpc.pb.h"
#include "observer/core.h"
#include "rpc/status.h"

namespace xray {

using HandlerService = app::proxyman::command::HandlerService;
using StatsService = app::stats::command::StatsService;
using CounterFunc = std::function<void(absl::StatusOr<int64_t>)>;
using InboundUsersFunc = std::function<void(
    absl::StatusOr<app::proxyman::command::GetInboundUserResponse>)>;
using InboundsFunc = std::function<void(
    absl::StatusOr<app::proxyman::command::ListInboundsResponse>)>;

struct EndpointOptions {
  // Deadline of each request, from the moment it is sent.
  std::chrono::nanoseconds timeout = std::chrono::seconds(10);
  // Requests in flight at once on this endpoint.
  size_t window = 128;
  // Requests waiting for a slot; beyond, a request fails at once with
  // RESOURCE_EXHAUSTED. Far above one request per account of a big node.
  size_t max_waiting = size_t{1} << 22;
  // Told of every request's end when set (telemetry).
  std::shared_ptr<Observer> observer;
};

class Client {
 public:
  // Opens a channel to `target` without transport security, with `args`
  // (keepalive). The connection is made in the background, so a core that
  // is down is not noticed here; a target that gRPC cannot use at all gives
  // an error.
  static absl::StatusOr<std::unique_ptr<Client>> Dial(
      const std::string& target, const grpc::ChannelArguments& args,
      EndpointOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void AlterInbound(app::proxyman::command::AlterInboundRequest request,
                    ::core::StatusFunc done);
  void AddInbound(app::proxyman::command::AddInboundRequest request,
                  ::core::StatusFunc done);
  void RemoveInbound(std::string tag, ::core::StatusFunc done);
  // Every user of the inbound `tag` (Xray 24.11.5 and later; UNIMPLEMENTED
  // before).
  void GetInboundUsers(std::string tag, InboundUsersFunc done);
  // The tags of every inbound (Xray 25.6.7 and later; releases before
  // 25.7.23 answer with whole configurations).
  void ListInbounds(InboundsFunc done);
  // Reads (and with `reset`, resets) one counter: its value, 0 for an
  // answer without one or for a counter the core does not hold, or the
  // request's error.
  void GetStats(std::string name, bool reset, CounterFunc done);
  // Reads (and with `reset`, resets) every counter whose name holds
  // `pattern`, and adds their per-user traffic (see traffic.h) to `into`,
  // which must live until `done` has run.
  void QueryStats(std::string pattern, bool reset, ::core::Traffic* into,
                  ::core::StatusFunc done);
  // The core's uptime in seconds (GetSysStats).
  void GetSysStats(::core::UptimeFunc done);

  // The services bound to the channel, or CANCELLED once closed; for tests
  // that speak to a core directly. The stub keeps the channel alive.
  absl::StatusOr<std::shared_ptr<HandlerService::Stub>> Handler() const;
  absl::StatusOr<std::shared_ptr<StatsService::Stub>> Stats() const;

  // Releases the channel and cancels the requests in flight. A second
  // close fails with FAILED_PRECONDITION.
  absl::Status Close();

 private:
  struct Conn;
  struct Pending;
  struct Lives;
  template <typename Stub, typename Async, typename Request, typename Response>
  struct Call;

  Client(std::shared_ptr<Conn> conn, EndpointOptions options);

  absl::StatusOr<std::shared_ptr<Conn>> conn() const;
  // Sends `request` with `rpc` of the channel's `stub`; `deliver` gets the
  // outcome and the answer.
  template <typename Stub, typename Async, typename Request, typename Response>
  void Start(Method method, Stub Conn::*stub,
             void (Async::*rpc)(grpc::ClientContext*, const Request*, Response*,
                                std::function<void(grpc::Status)>),
             Request request,
             std::type_identity_t<std::function<void(absl::Status, Response&)>>
                 deliver);
  // Queues a call for a slot of the window.
  void Submit(std::shared_ptr<Pending> call);
  void Send(const std::shared_ptr<Pending>& call);
  // The call has ended (after Send, or instead of it).
  void Finish(const std::shared_ptr<Pending>& call, absl::Status status,
              bool took_slot);

  const EndpointOptions options_;
  ::core::Window window_;
  mutable std::mutex mu_;
  std::shared_ptr<Conn> conn_ ABSL_GUARDED_BY(mu_);
  // Calls sent and not yet ended, for Close to cancel.
  absl::flat_hash_map<Pending*, std::shared_ptr<Pending>> sent_
      ABSL_GUARDED_BY(mu_);
  // Calls submitted and not yet ended, sent or waiting.
  size_t open_ ABSL_GUARDED_BY(mu_) = 0;
  std::condition_variable ended_;  // open_ may have reached 0
  // Calls not yet destroyed, wherever their last reference is.
  const std::shared_ptr<Lives> lives_;
};

using rpc::FromGrpc;

}  // namespace xray

#endif  // TARN_API_CORE_XRAY_CLIENT_H_
