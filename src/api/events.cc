#include <memory>

#include "api/agent.h"
#include "api/errors.h"

namespace api {

void Agent::ReceiveEvents() {
  subscriber_ = std::thread([this] {
    cache_->Subscribe(
        [this](const std::string& hash) {
          events_.Run(hash, [this, hash](EventGate::Done done) {
            activate(hash, std::move(done));
          });
        },
        [this](const std::string& hash) {
          events_.Run(hash, [this, hash](EventGate::Done done) {
            deactivate(hash, std::move(done));
          });
        });
  });
  logger_->Info("[events] subscribed to events upstream");
}

void Agent::activate(const std::string& hash, EventGate::Done done) {
  telemetry_->EventReceived(telemetry::Event::kActivate);
  cache_->GetAccountAsync(hash, [this, hash, done = std::move(done)](
                                    absl::StatusOr<proto::Account> account) {
    if (!account.ok()) {
      logger_->Error("failed to get account",
                     {{"error", ErrorText(account.status())}});
      return done();
    }
    if (!core_) return done();
    // Kept until the additions have ended: they read it.
    auto held = std::make_shared<proto::Account>(*std::move(account));
    AddTracked(*held, [this, held, hash, done](absl::Status status) {
      if (!status.ok()) {
        logger_->Error("failed to add account", {{"error", ErrorText(status)}});
      } else {
        logger_->Debug("added account", {{"hash", hash}});
      }
      done();
    });
  });
}

void Agent::deactivate(const std::string& hash, EventGate::Done done) {
  telemetry_->EventReceived(telemetry::Event::kDeactivate);
  if (!core_) return done();
  RemoveTracked(hash,
                [this, hash, done = std::move(done)](absl::Status status) {
                  if (!status.ok()) {
                    logger_->Error("failed to remove account",
                                   {{"error", ErrorText(status)}});
                  } else {
                    logger_->Debug("removed account", {{"hash", hash}});
                  }
                  done();
                });
}

}  // namespace api
