#include "api/api.h"

#include <utility>

#include "api/agent.h"
#include "api/auth.h"
#include "api/connections.h"
#include "api/core/xray/api.h"
#include "api/errors.h"
#include "config/validate.h"
#include "http/router.h"

namespace api {
namespace {

// Accounts with an event's provisioning under way at once; beyond, the
// subscription waits, and the rest of the stream waits at the service.
constexpr size_t kEventRoom = 32;

// How long a stop waits for the metering work under way (the whole stop
// has 15 s).
constexpr std::chrono::seconds kStopGrace{5};

bool ResyncOn(const config::Config& config) {
  auto period = config::ResyncPeriod(config);
  return period.ok() && period->count() > 0;
}

}  // namespace

Agent::Agent(Params params, std::unique_ptr<core::Core> core,
             std::unique_ptr<openvpn::API> openvpn, Options options)
    : cache_(std::move(params.Cache)),
      config_(std::move(params.Config)),
      logger_(std::move(params.Logger)),
      openvpn_(std::move(openvpn)),
      core_(std::move(core)),
      telemetry_(params.Telemetry ? std::move(params.Telemetry)
                                  : std::make_shared<telemetry::Telemetry>()),
      lookups_trimmer_(std::make_shared<memory::Trimmer>(
          memory::Trimmer::Options{.release = memory::ReturnFreeInBackground})),
      logins_(std::make_shared<LoginList>(
          config::AuthFallback(config_).value_or(std::chrono::nanoseconds(0)))),
      provisioner_(
          core_ ? std::make_unique<Provisioner>(
                      core_.get(), logger_,
                      Provisioner::Options{.window = options.chains_per_core,
                                           .resync = ResyncOn(config_)},
                      Provisioner::Hooks{
                          .removed =
                              [this](const std::string& hash) {
                                metering_->FinalReading(hash);
                              },
                          .enforced =
                              [telemetry = telemetry_](bool add, bool ok) {
                                telemetry->Enforced(
                                    add ? telemetry::Action::kAdd
                                        : telemetry::Action::kRemove,
                                    ok);
                              },
                          .loaded =
                              [telemetry = telemetry_] {
                                telemetry->LoadFinished(true);
                                // The load is a burst of its own: what its
                                // requests held goes back before the ticks.
                                memory::ReturnFreeInBackground();
                              }})
                : nullptr),
      metering_(std::make_unique<Metering>(
          config_, logger_,
          Metering::Links{.cache = cache_.get(),
                          .core = core_.get(),
                          .openvpn = openvpn_.get(),
                          .provisioner = provisioner_.get(),
                          .telemetry = telemetry_.get(),
                          .logins = logins_.get()},
          Metering::Options{.chains_per_core = options.chains_per_core,
                            .ledger_clock = std::move(options.ledger_clock)})),
      event_room_(kEventRoom) {
  telemetry_->WatchPending([this] { return PendingBytes(); });
  if (provisioner_) {
    telemetry_->WatchSharedPorts([provisioner = provisioner_.get()] {
      return provisioner->SharedPorts();
    });
  }
}

Agent::~Agent() {
  telemetry_->WatchPending(nullptr);
  telemetry_->WatchSharedPorts(nullptr);
  StopMetrics();
  if (!closed_) {
    if (server_) (void)server_->Shutdown(std::chrono::seconds(0));
    (void)cache_->Close();
    if (core_) (void)core_->Close();
  }
  // Closing cancelled every request in flight, so the work ends promptly.
  // The subscription returns once the cache client has been closed; then
  // no event starts.
  if (subscriber_.joinable()) subscriber_.join();
  lookups_.WaitIdle();
  WaitIdle();
}

absl::Status Agent::Close() {
  closed_ = true;
  if (server_) {
    absl::Status shutdown = server_->Shutdown(std::chrono::seconds(30));
    if (!shutdown.ok()) {
      logger_->Error("failed to gracefully shutdown the server",
                     {{"error", std::string(shutdown.message())}});
    }
  }
  // Before the links close: closing them would cancel the reports in
  // flight, whose outcome would then be unknown and their bytes dropped.
  (void)metering_->Shutdown(kStopGrace);
  metering_->Closing();
  absl::Status closed = cache_->Close();
  if (core_ && closed.ok()) closed = core_->Close();
  // What the closing cut is carried as pending and committed. When that
  // last commit fails, what it could not keep may be billed again or lost
  // after a restart, so the stop says it failed.
  absl::Status kept = metering_->Closed(kStopGrace);
  if (!closed.ok()) return closed;
  return kept;
}

void Agent::Listen() {
  http::Options options;
  options.max_connections = ConnectionBound(config_.MaxConnections);
  // A burst of /auth work ends when its lookups are answered and its
  // connections (a buffer of up to the header limit each) have closed.
  options.on_open = [trimmer = lookups_trimmer_] { trimmer->Started(); };
  options.on_close = [trimmer = lookups_trimmer_] { trimmer->Ended(); };
  server_ = std::make_unique<http::Server>(
      config_.Listen, http::Router({{"/auth", Authenticate()}}), options);
  logger_->Info("[ingress] receive incoming requests");
  absl::Status status = server_->Start();
  telemetry_->AuthListening(status);
  if (!status.ok()) {
    logger_->Error("failed to start listener", {{"error", ErrorText(status)}});
  }
}

int Agent::HttpPort() const { return server_ ? server_->port() : 0; }

http::Handler Agent::Authenticate() {
  return AuthHandler({.cache = cache_,
                      .telemetry = telemetry_,
                      .trimmer = lookups_trimmer_,
                      .logins = logins_,
                      .logger = logger_});
}

void Agent::UpdateMetrics() { metering_->Run(); }

void Agent::StopMetrics() { metering_->Stop(); }

void Agent::WaitIdle() {
  // A final reading may follow a removal, and a removal an answer: wait
  // until both sides rest at once.
  for (;;) {
    metering_->WaitIdle();
    if (provisioner_) provisioner_->WaitIdle();
    if (metering_->Idle() && (!provisioner_ || provisioner_->Idle())) return;
  }
}

telemetry::Pending Agent::PendingBytes() const {
  return metering_->PendingBytes();
}

std::shared_ptr<API> New(Params params) {
  if (!params.Telemetry) {
    params.Telemetry = std::make_shared<telemetry::Telemetry>();
  }
  std::unique_ptr<core::Core> core;
  if (xray::Selected(params.Config)) {
    core = xray::New(params.Config, params.Telemetry->CoreObservers());
  }
  // An absent status path reads the default one; an empty one is off.
  auto openvpn = openvpn::New(
      params.Config,
      params.Config.OpenVPN.Status.value_or(openvpn::kDefaultStatusPath));
  return std::make_shared<Agent>(std::move(params), std::move(core),
                                 std::move(openvpn), Agent::Options{});
}

}  // namespace api
