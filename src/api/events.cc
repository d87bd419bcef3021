#include "api/agent.h"
#include "api/errors.h"

namespace api {

void Agent::ReceiveEvents() {
  subscriber_ = std::thread([this] {
    cache_->Subscribe([this](const std::string& hash) { activate(hash); },
                      [this](const std::string& hash) { deactivate(hash); });
  });
  logger_->Info("[events] subscribed to events upstream");
}

void Agent::activate(const std::string& hash) {
  telemetry_->EventReceived(telemetry::Event::kActivate);
  auto account = cache_->GetAccount(hash);
  if (!account.ok()) {
    logger_->Error("failed to get account",
                   {{"error", ErrorText(account.status())}});
    return;
  }
  if (!core_) return;
  if (absl::Status status = AddTrackedSync(*account); !status.ok()) {
    logger_->Error("failed to add account", {{"error", ErrorText(status)}});
    return;
  }
  logger_->Debug("added account", {{"hash", hash}});
}

void Agent::deactivate(const std::string& hash) {
  telemetry_->EventReceived(telemetry::Event::kDeactivate);
  if (!core_) return;
  if (absl::Status status = RemoveTrackedSync(hash); !status.ok()) {
    logger_->Error("failed to remove account", {{"error", ErrorText(status)}});
    return;
  }
  logger_->Debug("removed account", {{"hash", hash}});
}

}  // namespace api
