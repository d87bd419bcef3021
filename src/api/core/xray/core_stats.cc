// A whole core's readings at once: every user's traffic in one query by
// the counters' common prefix, and the core's uptime.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "absl/strings/str_cat.h"
#include "api/core/xray/api.h"

namespace xray {
namespace {

constexpr std::string_view kUserPrefix = "user>>>";
constexpr std::string_view kUplink = ">>>traffic>>>uplink";
constexpr std::string_view kDownlink = ">>>traffic>>>downlink";

// The hash of a per-user traffic counter's name; empty for other names.
std::string_view UserOf(std::string_view name) {
  if (name.substr(0, kUserPrefix.size()) != kUserPrefix) return {};
  name.remove_prefix(kUserPrefix.size());
  for (std::string_view suffix : {kUplink, kDownlink}) {
    if (name.size() > suffix.size() &&
        name.substr(name.size() - suffix.size()) == suffix) {
      return name.substr(0, name.size() - suffix.size());
    }
  }
  return {};
}

}  // namespace

::core::Traffic UserTraffic(
    const app::stats::command::QueryStatsResponse& response) {
  ::core::Traffic traffic;
  for (const auto& stat : response.stat()) {
    std::string_view hash = UserOf(stat.name());
    if (hash.empty()) continue;
    int64_t& sum = traffic[::core::KeyOf(hash)];
    if (__builtin_add_overflow(sum, stat.value(), &sum)) {
      sum = INT64_MAX;  // only a broken core counts this far
    }
  }
  return traffic;
}

void API::QueryTrafficAsync(size_t shard, bool reset,
                            ::core::TrafficFunc done) {
  if (shard >= clients_.size()) {
    return done(absl::OutOfRangeError(absl::StrCat("no core ", shard)));
  }
  // The prefix keeps the inbound and outbound counters out: resetting them
  // would spoil the operator's own readings.
  clients_[shard]->QueryStats(
      std::string(kUserPrefix), reset,
      [done = std::move(done)](
          absl::StatusOr<app::stats::command::QueryStatsResponse> answer) {
        if (!answer.ok()) return done(answer.status());
        done(UserTraffic(*answer));
      });
}

void API::UptimeAsync(size_t shard, ::core::UptimeFunc done) {
  if (shard >= clients_.size()) {
    return done(absl::OutOfRangeError(absl::StrCat("no core ", shard)));
  }
  clients_[shard]->GetSysStats(std::move(done));
}

}  // namespace xray
