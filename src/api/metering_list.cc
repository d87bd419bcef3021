// The tick's wait for its account list (see list_fetch.h).
#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "api/errors.h"
#include "api/metering.h"

namespace api {

void Metering::Loaded(client::AccountList list, uint64_t stamp) {
  last_list_ = std::make_shared<const client::AccountList>(std::move(list));
  last_list_stamp_ = stamp;
}

bool Metering::TickList(std::chrono::steady_clock::time_point started,
                        List* accounts, uint64_t* stamp) {
  Provisioner* provisioner = links_.provisioner;
  // Without a good list yet there is nothing to meter the cores with
  // meanwhile: the tick waits for its fetch, which its deadline bounds.
  const bool bounded = list_wait_ && last_list_;
  std::optional<ListFetch::Fetched> fetched = lists_.Take(
      [provisioner] { return provisioner ? provisioner->Stamp() : 0; },
      bounded ? started + *list_wait_
              : std::chrono::steady_clock::time_point::max());
  if (fetched && fetched->list.ok()) {
    client::AccountList& list = *fetched->list;
    for (const auto& dropped : ledger_.SweepAccounts(list)) {
      logger_->Error("dropped unreported traffic",
                     {{"id", dropped.key},
                      {"bytes", absl::StrFormat("%.0f", dropped.bytes)}});
      links_.telemetry->UsageDropped(telemetry::Source::kCore, dropped.bytes);
    }
    if (provisioner) provisioner->Listed(list, fetched->stamp, false);
    if (links_.logins) links_.logins->Update(list, fetched->asked);
    // Kept, compact, until the last account's work of this tick has ended,
    // and as the last good list.
    last_list_ = std::make_shared<const client::AccountList>(std::move(list));
    last_list_stamp_ = fetched->stamp;
  } else {
    if (fetched) {
      logger_->Error("failed to get accounts",
                     {{"error", ErrorText(fetched->list.status())}});
    }
    // A service that answers an error gets no metering from old news; one
    // that did not answer in time, the last good list's. That list's
    // accounts and logins were taken already.
    const bool unanswered =
        !fetched || absl::IsDeadlineExceeded(fetched->list.status());
    if (!unanswered || !last_list_) return false;
    if (!fetched) {
      logger_->Info(
          "account list late, metering with the last one",
          {{"waited", absl::FormatDuration(absl::FromChrono(
                          std::chrono::steady_clock::now() - started))}});
    }
  }
  *accounts = last_list_;
  *stamp = last_list_stamp_;
  return true;
}

}  // namespace api
