#include <memory>
#include <vector>

#include "absl/strings/str_format.h"
#include "api/agent.h"
#include "api/errors.h"

namespace api {

void Agent::LoadAccounts() {
  std::vector<proto::Account> accounts;
  auto list = cache_->GetAccounts();
  if (list.ok()) {
    accounts.reserve(list->accounts_size());
    for (auto& account : *list->mutable_accounts()) {
      accounts.push_back(std::move(account));
    }
  } else {
    logger_->Error("failed to get accounts",
                   {{"error", ErrorText(list.status())}});
  }
  size_t count = accounts.size();
  // Readiness: the load has finished once the last addition has ended.
  auto loaded = std::shared_ptr<void>(
      nullptr, [telemetry = telemetry_, fetched = list.ok()](void*) {
        telemetry->LoadFinished(fetched);
      });
  if (core_) {
    // Each core takes its own accounts, a window at a time: a core that
    // does not answer delays only the additions of its own accounts.
    RunBatch(std::move(accounts), [this, loaded](const proto::Account& account,
                                                 Batch::Done done) {
      AddTracked(account, [this, done = std::move(done)](absl::Status status) {
        if (!status.ok()) {
          logger_->Error("failed to add account",
                         {{"error", ErrorText(status)}});
        }
        done();
      });
    });
  }
  logger_->Info(absl::StrFormat("[loader] created %d accounts", count));
}

}  // namespace api
