#include "api/core/xray/api.h"

#include <cctype>
#include <utility>

#include "api/agent.h"

namespace api {
namespace {

// Bound of queued per-account items; far above any node's account count
// times two ticks.
constexpr size_t kMaxQueuedItems = 4'000'000;

// Where the OpenVPN status file is read when the configuration names none.
constexpr char kDefaultStatus[] = "/stats.log";

bool IsXray(std::string name) {
  for (char& c : name) c = static_cast<char>(std::tolower(c));
  return name == "xray";
}

}  // namespace

Agent::Agent(Params params, std::unique_ptr<core::Core> core,
             std::unique_ptr<openvpn::API> openvpn, Options options)
    : cache_(std::move(params.Cache)),
      config_(std::move(params.Config)),
      logger_(std::move(params.Logger)),
      openvpn_(std::move(openvpn)),
      core_(std::move(core)),
      ledger_(std::move(options.ledger_clock)),
      work_(options.workers, kMaxQueuedItems) {
  LoadState();
}

Agent::~Agent() {
  StopMetrics();
  if (!closed_) {
    if (server_) (void)server_->Shutdown(std::chrono::seconds(0));
    (void)cache_->Close();
  }
  // The subscription returns once the cache client has been closed.
  if (subscriber_.joinable()) subscriber_.join();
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
  if (absl::Status status = cache_->Close(); !status.ok()) return status;
  if (core_) {
    if (absl::Status status = core_->Close(); !status.ok()) return status;
  }
  return absl::OkStatus();
}

void Agent::WaitIdle() { work_.WaitIdle(); }

std::shared_ptr<API> New(Params params) {
  std::unique_ptr<core::Core> core;
  if (IsXray(params.Config.Core)) core = xray::New(params.Config);
  // An absent status path reads the default one; an empty one is off.
  auto openvpn = openvpn::New(
      params.Config, params.Config.OpenVPN.Status.value_or(kDefaultStatus));
  return std::make_shared<Agent>(std::move(params), std::move(core),
                                 std::move(openvpn), Agent::Options{});
}

}  // namespace api
