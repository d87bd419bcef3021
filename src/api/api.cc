#include "api/core/xray/api.h"

#include <cctype>
#include <utility>

#include "api/agent.h"

namespace api {
namespace {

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
      telemetry_(params.Telemetry ? std::move(params.Telemetry)
                                  : std::make_shared<telemetry::Telemetry>()),
      ledger_(std::move(options.ledger_clock)),
      chains_trimmer_(
          std::make_shared<memory::Trimmer>(memory::Trimmer::Options{})),
      lookups_trimmer_(std::make_shared<memory::Trimmer>(
          memory::Trimmer::Options{.release = memory::ReturnFreeInBackground})),
      provisioned_(NewProvisioned(config_, core_.get())),
      chains_per_core_(options.chains_per_core) {
  LoadState();
  telemetry_->WatchPending([this] { return PendingBytes(); });
}

Agent::~Agent() {
  telemetry_->WatchPending(nullptr);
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
  events_.WaitIdle();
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
  if (absl::Status status = cache_->Close(); !status.ok()) return status;
  if (core_) {
    if (absl::Status status = core_->Close(); !status.ok()) return status;
  }
  return absl::OkStatus();
}

void Agent::RunBatch(std::vector<proto::Account> accounts,
                     Batch::Operation operation) {
  if (accounts.empty()) return;
  {
    std::lock_guard lock(chains_mu_);
    chains_ += accounts.size();
  }
  chains_trimmer_->Started(accounts.size());
  Batch::Run(std::move(accounts), core_.get(), chains_per_core_,
             [this, operation = std::move(operation)](
                 const proto::Account& account, Batch::Done done) {
               operation(account, [this, done = std::move(done)] {
                 done();
                 // Before the count: once it is zero the agent may go.
                 chains_trimmer_->Ended();
                 ChainsEnded(1);
               });
             });
}

void Agent::ChainsEnded(size_t n) {
  std::lock_guard lock(chains_mu_);
  chains_ -= n;
  if (chains_ == 0) chains_ended_.notify_all();
}

void Agent::WaitIdle() {
  std::unique_lock lock(chains_mu_);
  chains_ended_.wait(lock, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(chains_mu_) {
    return chains_ == 0;
  });
}

telemetry::Pending Agent::PendingBytes() const {
  const Ledger::Totals totals = ledger_.PendingTotals();
  return {.core_bytes = totals.account_bytes,
          .openvpn_bytes = totals.user_bytes};
}

std::shared_ptr<API> New(Params params) {
  if (!params.Telemetry) {
    params.Telemetry = std::make_shared<telemetry::Telemetry>();
  }
  std::unique_ptr<core::Core> core;
  if (IsXray(params.Config.Core)) {
    core = xray::New(params.Config, params.Telemetry->CoreObservers());
  }
  // An absent status path reads the default one; an empty one is off.
  auto openvpn = openvpn::New(
      params.Config, params.Config.OpenVPN.Status.value_or(kDefaultStatus));
  return std::make_shared<Agent>(std::move(params), std::move(core),
                                 std::move(openvpn), Agent::Options{});
}

}  // namespace api
