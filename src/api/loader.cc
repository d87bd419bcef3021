#include "absl/strings/str_format.h"
#include "api/agent.h"
#include "api/errors.h"

namespace api {

void Agent::LoadAccounts() {
  // The cores are asked what they hold while the accounts are fetched: a
  // core that can tell gets only what it misses.
  if (provisioner_) provisioner_->Survey();
  const uint64_t stamp = provisioner_ ? provisioner_->Stamp() : 0;
  auto list = cache_->GetAccounts();
  if (!list.ok()) {
    logger_->Error("failed to get accounts",
                   {{"error", ErrorText(list.status())}});
  }
  const int count = list.ok() ? static_cast<int>(list->size()) : 0;
  if (list.ok()) logins_->Update(*list);
  if (provisioner_ && list.ok()) {
    // Each core takes its own accounts, a window at a time: a core that
    // does not answer delays only the additions of its own accounts.
    // Readiness comes when the last of them has ended.
    provisioner_->Listed(*list, stamp, /*load=*/true);
  } else {
    telemetry_->LoadFinished(list.ok());
  }
  logger_->Info(absl::StrFormat("[loader] created %d accounts", count));
  if (list.ok()) metering_->Loaded(std::move(*list), stamp);
}

}  // namespace api
