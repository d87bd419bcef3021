#include <memory>
#include <vector>

#include "absl/strings/str_format.h"
#include "api/agent.h"
#include "api/errors.h"

namespace api {

void Agent::LoadAccounts() {
  auto accounts = std::make_shared<std::vector<proto::Account>>();
  if (auto list = cache_->GetAccounts(); list.ok()) {
    accounts->reserve(list->accounts_size());
    for (auto& account : *list->mutable_accounts()) {
      accounts->push_back(std::move(account));
    }
  } else {
    logger_->Error("failed to get accounts",
                   {{"error", ErrorText(list.status())}});
  }
  size_t count = accounts->size();
  if (core_) {
    work_.ForEach(count, [this, accounts](size_t i) {
      proto::Account& account = (*accounts)[i];
      if (absl::Status status = core_->AddUser(account); !status.ok()) {
        logger_->Error("failed to add account", {{"error", ErrorText(status)}});
      }
      account = proto::Account();  // the list shrinks as the load goes
    });
  }
  logger_->Info(absl::StrFormat("[loader] created %d accounts", count));
}

}  // namespace api
