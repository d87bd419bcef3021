#include <utility>
#include <vector>

#include "cache/client/api.h"
#include "cache/client/tls.h"
#include "channel/keepalive.h"
#include "config/validate.h"

namespace client {

// Subscribe waits for a ready connection, but gRPC never retries it: a
// stream cut before the service's headers came would be retried silently
// and wait for a new connection, so the loop would neither see its end nor
// log it. The subscription loop opens the stream again itself.
const char kServiceConfig[] = R"json({
  "methodConfig": [{
    "name": [{"service": "proto.Cache", "method": "Subscribe"}],
    "waitForReady": true
  }]
})json";

// GetAccounts carries every account in one message: 100,000 accounts are
// well over gRPC's default 4 MiB limit.
constexpr int kMaxReceiveBytes = 256 << 20;

grpc::ChannelArguments ChannelArgs(std::chrono::nanoseconds keepalive) {
  grpc::ChannelArguments args;
  args.SetServiceConfigJSON(kServiceConfig);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 1);
  // Reconnection: 1 s first delay, growing by gRPC's own factor 1.6 with
  // 0.2 jitter up to 120 s; each attempt gets at least 3 s.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 1000);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 120000);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 3000);
  args.SetMaxReceiveMessageSize(kMaxReceiveBytes);
  // The event stream is idle for long stretches: without pings a connection
  // that died silently would hold it, and the ticks, forever.
  channel::SetKeepalive(keepalive, &args);
  return args;
}

grpc::ChannelArguments EventChannelArgs(std::chrono::nanoseconds keepalive) {
  grpc::ChannelArguments args = ChannelArgs(keepalive);
  // Without bandwidth probes gRPC never widens the window. Different
  // arguments also keep gRPC from sharing the other channel's connection.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  return args;
}

API::API(std::shared_ptr<grpc::Channel> conn, Config config,
         std::shared_ptr<logger::Logger> logger,
         std::shared_ptr<Observer> observer,
         std::shared_ptr<grpc::Channel> events_conn)
    : conn_(std::move(conn)),
      config_(std::move(config)),
      // Loading the configuration refused an unusable text already.
      timeout_(config::CacheTimeout(config_.Timeout)
                   .value_or(std::chrono::seconds(10))),
      logger_(std::move(logger)),
      client_(conn_ ? proto::Cache::NewStub(conn_) : nullptr),
      events_conn_(events_conn ? std::move(events_conn) : conn_),
      events_client_(events_conn_ ? proto::Cache::NewStub(events_conn_)
                                  : nullptr),
      observer_(std::move(observer)) {}

bool API::EventStreamUp() const {
  // A stream waits for a connection without failing (wait-for-ready), so an
  // open stream alone says nothing: the channel must be connected too.
  return stream_open_.load(std::memory_order_relaxed) && events_conn_ &&
         events_conn_->GetState(false) == GRPC_CHANNEL_READY;
}

bool API::InFlight::Add(std::shared_ptr<grpc::ClientContext> context) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  grpc::ClientContext* key = context.get();
  calls_.emplace(key, std::move(context));
  ++open_;
  return true;
}

void API::InFlight::Remove(grpc::ClientContext* context) {
  std::shared_ptr<grpc::ClientContext> last;
  {
    std::lock_guard lock(mu_);
    auto it = calls_.find(context);
    if (it == calls_.end()) return;
    last = std::move(it->second);
    calls_.erase(it);
  }
  last.reset();  // the call's last reference: outside the lock
  std::lock_guard lock(mu_);
  if (--open_ == 0) idle_.notify_all();
}

bool API::InFlight::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, limit, [this] { return open_ == 0; });
}

std::shared_ptr<void> API::InFlight::Hold() {
  {
    std::lock_guard lock(mu_);
    ++open_;
  }
  return std::shared_ptr<void>(nullptr, [this](void*) {
    std::lock_guard lock(mu_);
    if (--open_ == 0) idle_.notify_all();
  });
}

void API::InFlight::CancelAll() {
  std::vector<std::shared_ptr<grpc::ClientContext>> calls;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (const auto& [key, context] : calls_) calls.push_back(context);
  }
  // Outside the lock: a cancelled call may end on this very thread.
  for (const auto& context : calls) context->TryCancel();
}

// Cancelled calls end promptly; the limit only keeps a stop from hanging on
// a call gRPC never ends.
constexpr std::chrono::seconds kCallsEndLimit{10};

API::~API() {
  Close().IgnoreError();  // already closed is fine
  in_flight_->WaitIdle(kCallsEndLimit);
}

absl::Status API::Usable() const {
  if (Closed()) {
    return absl::CancelledError("the client connection is closing");
  }
  if (!client_) return absl::UnavailableError("no connection to the service");
  return absl::OkStatus();
}

// gRPC C++ channels cannot be closed: the channel is released with the
// client. Close cancels the current stream, so a blocked receive returns and
// the Subscribe loop ends, and fails every later call. A second Close
// reports that the connection is already closing.
absl::Status API::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_.exchange(true)) {
      return absl::CancelledError("the client connection is closing");
    }
    if (events_) events_->context.TryCancel();
  }
  closing_.notify_all();
  in_flight_->CancelAll();
  return absl::OkStatus();
}

void Cancellation::Cancel() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    cancel = std::move(cancel_);
  }
  if (cancel) cancel();
}

void Cancellation::Bind(std::function<void()> cancel) {
  {
    std::lock_guard lock(mu_);
    if (!cancelled_) {
      cancel_ = std::move(cancel);
      return;
    }
  }
  cancel();
}

namespace {

// A client without a channel, whose every call fails: what a failed dial
// leaves, logged as one.
std::unique_ptr<Client> Unconnected(const Config& config,
                                    std::shared_ptr<logger::Logger> logger,
                                    std::shared_ptr<Observer> observer,
                                    const absl::Status& error) {
  logger->Error("can not connect with server",
                {{"error", std::string(error.message())}});
  return std::make_unique<API>(nullptr, config, std::move(logger),
                               std::move(observer));
}

}  // namespace

std::unique_ptr<Client> New(const Config& config,
                            std::shared_ptr<logger::Logger> logger,
                            std::shared_ptr<Observer> observer) {
  // Loading the configuration refused an unusable keepalive already; a
  // record built otherwise gets no channel, as for a failed dial.
  absl::StatusOr<std::chrono::nanoseconds> keepalive =
      config::KeepaliveSetting("cache.keepalive", config.Keepalive);
  if (!keepalive.ok()) {
    return Unconnected(config, std::move(logger), std::move(observer),
                       keepalive.status());
  }
  if (absl::StatusOr<std::chrono::nanoseconds> timeout =
          config::CacheTimeout(config.Timeout);
      !timeout.ok()) {
    return Unconnected(config, std::move(logger), std::move(observer),
                       timeout.status());
  }
  // TLS or nothing: a link configured for TLS is never dialled in
  // plaintext, even when its credentials cannot be made.
  absl::StatusOr<std::shared_ptr<grpc::ChannelCredentials>> credentials =
      LinkCredentials(config.TLS, CertificateRefresh());
  if (!credentials.ok()) {
    return Unconnected(config, std::move(logger), std::move(observer),
                       credentials.status());
  }
  grpc::ChannelArguments args = ChannelArgs(*keepalive);
  grpc::ChannelArguments event_args = EventChannelArgs(*keepalive);
  SetServerName(config.TLS, &args);
  SetServerName(config.TLS, &event_args);
  std::shared_ptr<grpc::Channel> conn =
      grpc::CreateCustomChannel(config.Address, *credentials, args);
  std::shared_ptr<grpc::Channel> events_conn =
      grpc::CreateCustomChannel(config.Address, *credentials, event_args);
  if (!conn || !events_conn) {
    return Unconnected(
        config, std::move(logger), std::move(observer),
        absl::UnavailableError("the gRPC channel could not be made"));
  }
  return std::make_unique<API>(std::move(conn), config, std::move(logger),
                               std::move(observer), std::move(events_conn));
}

}  // namespace client
