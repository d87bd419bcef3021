#include "api/core/xray/client.h"

#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>

#include <utility>
#include <vector>

#include "api/core/xray/answers.h"
#include "api/core/xray/traffic.h"
#include "rpc/answer_reader.h"

namespace xray {

namespace command = app::proxyman::command;
namespace stats = app::stats::command;

// QueryStats with its answer kept as the bytes received: a big core's
// answer is read one counter at a time (traffic.h) rather than parsed into
// a message of every counter first. Shaped as a stub, for Start.
struct RawStats {
  struct Async {
    grpc::Channel* channel;
    void QueryStats(grpc::ClientContext* context,
                    const app::stats::command::QueryStatsRequest* request,
                    grpc::ByteBuffer* response,
                    std::function<void(grpc::Status)> ended) {
      static const grpc::internal::RpcMethod kMethod(
          "/xray.app.stats.command.StatsService/QueryStats",
          grpc::internal::RpcMethod::NORMAL_RPC);
      grpc::internal::CallbackUnaryCall<
          app::stats::command::QueryStatsRequest, grpc::ByteBuffer,
          grpc::protobuf::MessageLite, grpc::ByteBuffer>(
          channel, kMethod, context, request, response, std::move(ended));
    }
  };
  Async calls;
  Async* async() { return &calls; }
};

struct Client::Conn {
  std::shared_ptr<grpc::Channel> channel;
  HandlerService::Stub handler;
  StatsService::Stub stats;
  RawStats raw_stats;

  explicit Conn(std::shared_ptr<grpc::Channel> channel)
      : channel(channel),
        handler(channel),
        stats(channel),
        raw_stats{{channel.get()}} {}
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
    gone.wait_for(lock, limit, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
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

template <typename Stub, typename Async, typename Request, typename Response>
struct Client::Call : Client::Pending {
  using Rpc = void (Async::*)(grpc::ClientContext*, const Request*, Response*,
                              std::function<void(grpc::Status)>);
  using Deliverer = std::function<void(absl::Status, Response&)>;

  Call(Method method, Stub Conn::*stub, Rpc rpc, Request request,
       Deliverer deliver)
      : request(std::move(request)),
        deliver(std::move(deliver)),
        stub(stub),
        rpc(rpc),
        which(method) {}
  void Issue(Conn& conn, std::function<void(grpc::Status)> ended) override {
    ((conn.*stub).async()->*rpc)(&context, &request, &response,
                                 std::move(ended));
  }
  void Deliver(absl::Status status) override {
    deliver(std::move(status), response);
  }
  Method method() const override { return which; }

  Request request;
  Response response;
  Deliverer deliver;
  Stub Conn::*const stub;
  const Rpc rpc;
  const Method which;
};

template <typename Stub, typename Async, typename Request, typename Response>
void Client::Start(
    Method method, Stub Conn::*stub,
    void (Async::*rpc)(grpc::ClientContext*, const Request*, Response*,
                       std::function<void(grpc::Status)>),
    Request request,
    std::type_identity_t<std::function<void(absl::Status, Response&)>>
        deliver) {
  Submit(std::make_shared<Call<Stub, Async, Request, Response>>(
      method, stub, rpc, std::move(request), std::move(deliver)));
}

namespace {

template <typename Response>
std::function<void(absl::Status, Response&)> StatusOnly(
    ::core::StatusFunc done) {
  return [done = std::move(done)](absl::Status status, const Response&) {
    done(std::move(status));
  };
}

// Hands on the whole answer (moved: answers that list a big core's users
// are megabytes), or the error.
template <typename Response>
std::function<void(absl::Status, Response&)> Whole(
    std::function<void(absl::StatusOr<Response>)> done) {
  return [done = std::move(done)](absl::Status status, Response& response) {
    if (!status.ok()) return done(std::move(status));
    done(std::move(response));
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
  Start(Method::kAlterInbound, &Conn::handler,
        &HandlerService::Stub::async::AlterInbound, std::move(request),
        StatusOnly<command::AlterInboundResponse>(std::move(done)));
}

void Client::AddInbound(command::AddInboundRequest request,
                        ::core::StatusFunc done) {
  Start(Method::kAddInbound, &Conn::handler,
        &HandlerService::Stub::async::AddInbound, std::move(request),
        StatusOnly<command::AddInboundResponse>(std::move(done)));
}

void Client::RemoveInbound(std::string tag, ::core::StatusFunc done) {
  command::RemoveInboundRequest request;
  request.set_tag(std::move(tag));
  Start(Method::kRemoveInbound, &Conn::handler,
        &HandlerService::Stub::async::RemoveInbound, std::move(request),
        StatusOnly<command::RemoveInboundResponse>(std::move(done)));
}

void Client::GetInboundUsers(std::string tag, InboundUsersFunc done) {
  command::GetInboundUserRequest request;
  request.set_tag(std::move(tag));
  Start(Method::kGetInboundUsers, &Conn::handler,
        &HandlerService::Stub::async::GetInboundUsers, std::move(request),
        Whole<command::GetInboundUserResponse>(std::move(done)));
}

void Client::ListInbounds(InboundsFunc done) {
  command::ListInboundsRequest request;
  request.set_is_only_tags(true);
  Start(Method::kListInbounds, &Conn::handler,
        &HandlerService::Stub::async::ListInbounds, std::move(request),
        Whole<command::ListInboundsResponse>(std::move(done)));
}

void Client::GetStats(std::string name, bool reset, CounterFunc done) {
  stats::GetStatsRequest request;
  request.set_name(std::move(name));
  request.set_reset(reset);
  Start(Method::kGetStats, &Conn::stats, &StatsService::Stub::async::GetStats,
        std::move(request),
        [done = std::move(done)](absl::Status status,
                                 const stats::GetStatsResponse& response) {
          // A user's counters appear with its first connection: until then
          // there is nothing to read, which is no failure.
          if (SaysCounterMissing(status)) return done(0);
          if (!status.ok()) return done(std::move(status));
          done(response.stat().value());  // no counter in the answer reads 0
        });
}

void Client::QueryStats(std::string pattern, bool reset, ::core::Traffic* into,
                        ::core::StatusFunc done) {
  stats::QueryStatsRequest request;
  request.set_pattern(std::move(pattern));
  request.set_reset(reset);
  Start(Method::kQueryStats, &Conn::raw_stats, &RawStats::Async::QueryStats,
        std::move(request),
        [into, done = std::move(done)](absl::Status status,
                                       grpc::ByteBuffer& response) {
          if (!status.ok()) return done(std::move(status));
          rpc::AnswerReader reader(&response);
          done(ParseUserTraffic(&reader, into));
        });
}

void Client::GetSysStats(::core::UptimeFunc done) {
  Start(Method::kGetSysStats, &Conn::stats,
        &StatsService::Stub::async::GetSysStats, stats::SysStatsRequest(),
        [done = std::move(done)](absl::Status status,
                                 const stats::SysStatsResponse& response) {
          if (!status.ok()) return done(std::move(status));
          done(response.uptime());
        });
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

}  // namespace xray
