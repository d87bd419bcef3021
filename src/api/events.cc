/*
 * Passes account events from the cache's subscription to the provisioner. A separate thread runs
 * the subscription, and its callbacks capture the agent, which has to outlive them. An activation
 * first looks up the account, while a deactivation needs only the hash.
 */
#include <memory>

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
  // Stamped on arrival: a later event of the account wins over this one,
  // whichever lookup ends first.
  if (provisioner_) provisioner_->WaitForRoom(event_room_);
  const uint64_t stamp = provisioner_ ? provisioner_->Stamp() : 0;
  // Given back in the lookup's callback whether the lookup succeeded or not; a path without
  // Release would keep its place taken.
  lookups_.Acquire();
  cache_->GetAccountAsync(hash, [this, stamp](
                                    absl::StatusOr<proto::Account> account) {
    if (!account.ok()) {
      logger_->Error("failed to get account",
                     {{"error", ErrorText(account.status())}});
    } else if (provisioner_) {
      provisioner_->Activated(*account, stamp);
    }
    lookups_.Release();
  });
}

void Agent::deactivate(const std::string& hash) {
  telemetry_->EventReceived(telemetry::Event::kDeactivate);
  if (!provisioner_) return;
  provisioner_->WaitForRoom(event_room_);
  provisioner_->Deactivated(hash, provisioner_->Stamp());
}

}  // namespace api
