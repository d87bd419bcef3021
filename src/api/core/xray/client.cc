#include "api/core/xray/client.h"

#include <grpcpp/support/client_callback.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include <utility>
#include <vector>

#include "api/core/xray/answers.h"
#include "api/core/xray/traffic.h"

namespace xray {

namespace command = app::proxyman::command;
namespace stats = app::stats::command;

// The method each request type is sent with, for the observer.
constexpr Method MethodOf(const command::AlterInboundRequest*) {
  return Method::kAlterInbound;
}
constexpr Method MethodOf(const command::AddInboundRequest*) {
  return Method::kAddInbound;
}
constexpr Method MethodOf(const command::RemoveInboundRequest*) {
  return Method::kRemoveInbound;
}
constexpr Method MethodOf(const stats::GetStatsRequest*) {
  return Method::kGetStats;
}
constexpr Method MethodOf(const stats::QueryStatsRequest*) {
  return Method::kQueryStats;
}
constexpr Method MethodOf(const stats::SysStatsRequest*) {
  return Method::kGetSysStats;
}

struct Client::Conn {
  std::shared_ptr<grpc::Channel> channel;
  HandlerService::Stub handler;
  StatsService::Stub stats;

  explicit Conn(std::shared_ptr<grpc::Channel> channel)
      : channel(channel), handler(channel), stats(channel) {}
};

// How many calls are not yet destroyed. A call's context holds a channel
// reference; the client's end waits for every context to be gone before it
// drops its own, so the channel's last reference never drops on one of
// gRPC's threads (gRPC would then shut itself down on a detached thread that
// can race the process's exit).
struct Client::Lives {
  std::mutex mu;
  std::condition_variable gone;
  size_t count ABSL_GUARDED_BY(mu) = 0;

  // Counts one call in for as long as it is alive.
  struct Life {
    std::shared_ptr<Lives> lives;
    ~Life() {
      if (lives == nullptr) return;
      std::lock_guard lock(lives->mu);
      if (--lives->count == 0) lives->gone.notify_all();
    }
  };
  void Attach(Life& life, std::shared_ptr<Lives> self) {
    std::lock_guard lock(mu);
    ++count;
    life.lives = std::move(self);
  }
  void WaitGone(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    gone.wait_for(lock, limit,
                  [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
                    return count == 0;
                  });
  }
};

// One request from its submission to its end.
struct Client::Pending {
  virtual ~Pending() = default;
  // Sends the request on `conn`; `ended` gets gRPC's status.
  virtual void Issue(Conn& conn, std::function<void(grpc::Status)> ended) = 0;
  // Hands the outcome to the caller.
  virtual void Deliver(absl::Status status) = 0;
  virtual Method method() const = 0;

  Lives::Life life;  // declared before the context: destroyed after it
  grpc::ClientContext context;
  std::chrono::steady_clock::time_point sent;
};

template <typename Request, typename Response>
struct Client::Call : Client::Pending {
  using Issuer = void (*)(Conn&, grpc::ClientContext*, const Request*,
                          Response*, std::function<void(grpc::Status)>);
  using Deliverer = std::function<void(absl::Status, const Response&)>;

  Call(Request request, Issuer issuer, Deliverer deliver)
      : request(std::move(request)),
        issuer(issuer),
        deliver(std::move(deliver)) {}
  void Issue(Conn& conn, std::function<void(grpc::Status)> ended) override {
    issuer(conn, &context, &request, &response, std::move(ended));
  }
  void Deliver(absl::Status status) override {
    deliver(std::move(status), response);
  }
  Method method() const override {
    return MethodOf(static_cast<const Request*>(nullptr));
  }

  Request request;
  Response response;
  Issuer issuer;
  Deliverer deliver;
};

namespace {

template <typename Response>
std::function<void(absl::Status, const Response&)> StatusOnly(
    ::core::StatusFunc done) {
  return [done = std::move(done)](absl::Status status, const Response&) {
    done(std::move(status));
  };
}

}  // namespace

absl::StatusOr<std::unique_ptr<Client>> Client::Dial(
    const std::string& target, const grpc::ChannelArguments& args,
    EndpointOptions options) {
  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(
      target, grpc::InsecureChannelCredentials(), args);
  // gRPC hands out a channel in any case; for a target it cannot resolve at
  // all (an empty one, "ipv4:bad", ...) that channel is in failure from the
  // start, whereas a usable one starts idle until its first request.
  if (channel == nullptr || channel->GetState(false) != GRPC_CHANNEL_IDLE) {
    return absl::InvalidArgumentError("unusable core api target \"" + target +
                                      "\"");
  }
  return std::unique_ptr<Client>(
      new Client(std::make_shared<Conn>(std::move(channel)), options));
}

Client::Client(std::shared_ptr<Conn> conn, EndpointOptions options)
    : options_(options),
      window_(options.window, options.max_waiting),
      conn_(std::move(conn)),
      lives_(std::make_shared<Lives>()) {}

// Ended calls are destroyed as soon as the threads that ended them let go;
// the limit only keeps a stop from hanging on a reference kept elsewhere.
constexpr std::chrono::seconds kCallsGoneLimit{10};

Client::~Client() {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
  }
  (void)Close();
  {
    std::unique_lock lock(mu_);
    ended_.wait(lock, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      return open_ == 0;
    });
  }
  lives_->WaitGone(kCallsGoneLimit);
}

void Client::AlterInbound(command::AlterInboundRequest request,
                          ::core::StatusFunc done) {
  using C = Call<command::AlterInboundRequest, command::AlterInboundResponse>;
  Submit(std::make_shared<C>(
      std::move(request),
      [](Conn& conn, grpc::ClientContext* context, const auto* request,
         auto* response, std::function<void(grpc::Status)> ended) {
        conn.handler.async()->AlterInbound(context, request, response,
                                           std::move(ended));
      },
      StatusOnly<command::AlterInboundResponse>(std::move(done))));
}

void Client::AddInbound(command::AddInboundRequest request,
                        ::core::StatusFunc done) {
  using C = Call<command::AddInboundRequest, command::AddInboundResponse>;
  Submit(std::make_shared<C>(
      std::move(request),
      [](Conn& conn, grpc::ClientContext* context, const auto* request,
         auto* response, std::function<void(grpc::Status)> ended) {
        conn.handler.async()->AddInbound(context, request, response,
                                         std::move(ended));
      },
      StatusOnly<command::AddInboundResponse>(std::move(done))));
}

void Client::RemoveInbound(std::string tag, ::core::StatusFunc done) {
  using C = Call<command::RemoveInboundRequest, command::RemoveInboundResponse>;
  command::RemoveInboundRequest request;
  request.set_tag(std::move(tag));
  Submit(std::make_shared<C>(
      std::move(request),
      [](Conn& conn, grpc::ClientContext* context, const auto* request,
         auto* response, std::function<void(grpc::Status)> ended) {
        conn.handler.async()->RemoveInbound(context, request, response,
                                            std::move(ended));
      },
      StatusOnly<command::RemoveInboundResponse>(std::move(done))));
}

void Client::GetStats(std::string name, bool reset, CounterFunc done) {
  using C = Call<stats::GetStatsRequest, stats::GetStatsResponse>;
  stats::GetStatsRequest request;
  request.set_name(std::move(name));
  request.set_reset(reset);
  Submit(std::make_shared<C>(
      std::move(request),
      [](Conn& conn, grpc::ClientContext* context, const auto* request,
         auto* response, std::function<void(grpc::Status)> ended) {
        conn.stats.async()->GetStats(context, request, response,
                                     std::move(ended));
      },
      [done = std::move(done)](absl::Status status,
                               const stats::GetStatsResponse& response) {
        // A user's counters appear with its first connection: until then
        // there is nothing to read, which is no failure.
        if (SaysCounterMissing(status)) return done(0);
        if (!status.ok()) return done(std::move(status));
        done(response.stat().value());  // an answer without a counter reads 0
      }));
}

void Client::QueryStats(std::string pattern, bool reset,
                        ::core::TrafficFunc done) {
  // Received as bytes: see traffic.h.
  using C = Call<stats::QueryStatsRequest, grpc::ByteBuffer>;
  stats::QueryStatsRequest request;
  request.set_pattern(std::move(pattern));
  request.set_reset(reset);
  Submit(std::make_shared<C>(
      std::move(request),
      [](Conn& conn, grpc::ClientContext* context, const auto* request,
         auto* response, std::function<void(grpc::Status)> ended) {
        static const grpc::internal::RpcMethod kMethod(
            "/xray.app.stats.command.StatsService/QueryStats",
            grpc::internal::RpcMethod::NORMAL_RPC);
        grpc::internal::CallbackUnaryCall<
            stats::QueryStatsRequest, grpc::ByteBuffer,
            grpc::protobuf::MessageLite, grpc::ByteBuffer>(
            conn.channel.get(), kMethod, context, request, response,
            std::move(ended));
      },
      [done = std::move(done)](absl::Status status,
                               const grpc::ByteBuffer& response) {
        if (!status.ok()) return done(std::move(status));
        grpc::ByteBuffer bytes(response);  // shares the slices
        grpc::ProtoBufferReader reader(&bytes);
        done(ParseUserTraffic(&reader));
      }));
}

void Client::GetSysStats(::core::UptimeFunc done) {
  using C = Call<stats::SysStatsRequest, stats::SysStatsResponse>;
  Submit(std::make_shared<C>(
      stats::SysStatsRequest(),
      [](Conn& conn, grpc::ClientContext* context, const auto* request,
         auto* response, std::function<void(grpc::Status)> ended) {
        conn.stats.async()->GetSysStats(context, request, response,
                                        std::move(ended));
      },
      [done = std::move(done)](absl::Status status,
                               const stats::SysStatsResponse& response) {
        if (!status.ok()) return done(std::move(status));
        done(response.uptime());
      }));
}

void Client::Submit(std::shared_ptr<Pending> call) {
  lives_->Attach(call->life, lives_);
  {
    std::lock_guard lock(mu_);
    ++open_;
  }
  if (!window_.Submit([this, call] { Send(call); })) {
    ::core::RunSoon([this, call] {
      Finish(call,
             absl::ResourceExhaustedError(
                 "too many requests waiting for the core api endpoint"),
             false);
    });
  }
}

void Client::Send(const std::shared_ptr<Pending>& call) {
  call->context.set_deadline(std::chrono::system_clock::now() +
                             options_.timeout);
  if (options_.observer) call->sent = std::chrono::steady_clock::now();
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
    if (conn != nullptr) sent_.emplace(call.get(), call);
  }
  if (conn == nullptr) {
    return Finish(call, absl::CancelledError("core api connection is closed"),
                  true);
  }
  call->Issue(*conn, [this, call](grpc::Status status) {
    ::core::RunSoon([this, call, status = std::move(status)] {
      Finish(call, FromGrpc(status), true);
    });
  });
}

void Client::Finish(const std::shared_ptr<Pending>& call, absl::Status status,
                    bool took_slot) {
  {
    std::lock_guard lock(mu_);
    sent_.erase(call.get());
  }
  if (took_slot) window_.Done();
  if (took_slot && options_.observer) {
    options_.observer->Ended(call->method(), status.code(),
                             std::chrono::steady_clock::now() - call->sent);
  }
  call->Deliver(std::move(status));
  // Last: once open_ is 0 the destructor may run. Notified under the lock
  // so that it cannot wake before this thread is done with the members.
  std::lock_guard lock(mu_);
  if (--open_ == 0) ended_.notify_all();
}

absl::StatusOr<std::shared_ptr<Client::Conn>> Client::conn() const {
  std::lock_guard lock(mu_);
  if (conn_ == nullptr) {
    return absl::CancelledError("core api connection is closed");
  }
  return conn_;
}

absl::StatusOr<std::shared_ptr<HandlerService::Stub>> Client::Handler() const {
  absl::StatusOr<std::shared_ptr<Conn>> conn = this->conn();
  if (!conn.ok()) return conn.status();
  // Stubs are thread-safe; the alias keeps the channel alive with it.
  return std::shared_ptr<HandlerService::Stub>(*conn, &(*conn)->handler);
}

absl::StatusOr<std::shared_ptr<StatsService::Stub>> Client::Stats() const {
  absl::StatusOr<std::shared_ptr<Conn>> conn = this->conn();
  if (!conn.ok()) return conn.status();
  return std::shared_ptr<StatsService::Stub>(*conn, &(*conn)->stats);
}

absl::Status Client::Close() {
  std::shared_ptr<Conn> conn;
  std::vector<std::shared_ptr<Pending>> in_flight;
  {
    std::lock_guard lock(mu_);
    conn.swap(conn_);
    for (const auto& [key, call] : sent_) in_flight.push_back(call);
  }
  if (conn == nullptr) {
    return absl::FailedPreconditionError(
        "core api connection is already closed");
  }
  // Outside the lock: a cancelled call may end on this very thread.
  for (const auto& call : in_flight) call->context.TryCancel();
  return absl::OkStatus();  // the channel goes with the last holder
}

absl::Status FromGrpc(const grpc::Status& status) {
  if (status.ok()) return absl::OkStatus();
  return absl::Status(static_cast<absl::StatusCode>(status.error_code()),
                      status.error_message());
}

}  // namespace xray
