// A whole core's readings at once: every user's traffic in one query by
// the counters' common prefix (read as traffic.h tells), and the core's
// uptime.
#include <string>
#include <string_view>
#include <utility>

#include "absl/strings/str_cat.h"
#include "api/core/xray/api.h"

namespace xray {
namespace {

constexpr std::string_view kUserPrefix = "user>>>";

}  // namespace

void API::QueryTrafficAsync(size_t shard, bool reset,
                            ::core::TrafficFunc done) {
  if (shard >= clients_.size()) {
    return done(absl::OutOfRangeError(absl::StrCat("no core ", shard)));
  }
  // The prefix keeps the inbound and outbound counters out: resetting them
  // would spoil the operator's own readings.
  clients_[shard]->QueryStats(std::string(kUserPrefix), reset, std::move(done));
}

void API::UptimeAsync(size_t shard, ::core::UptimeFunc done) {
  if (shard >= clients_.size()) {
    return done(absl::OutOfRangeError(absl::StrCat("no core ", shard)));
  }
  clients_[shard]->GetSysStats(std::move(done));
}

}  // namespace xray
