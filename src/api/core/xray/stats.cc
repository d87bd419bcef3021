#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "absl/strings/str_cat.h"
#include "api/core/xray/api.h"

namespace xray {

void API::GetStatsAsync(const std::string& hash, ::core::BytesFunc done) {
  // Each counter is reset as it is read, so what one of them gathered is
  // reported even when the other cannot be read: dropping it would lose it.
  Client* client = &next(hash);
  auto downlink = absl::StrCat("user>>>", hash, ">>>traffic>>>downlink");
  client->GetStats(
      absl::StrCat("user>>>", hash, ">>>traffic>>>uplink"), true,
      [client, downlink = std::move(downlink),
       done = std::move(done)](absl::StatusOr<int64_t> uplink) mutable {
        client->GetStats(
            std::move(downlink), true,
            [up = uplink.value_or(0),
             done = std::move(done)](absl::StatusOr<int64_t> down) {
              int64_t sum;
              if (__builtin_add_overflow(up, down.value_or(0), &sum)) {
                sum = INT64_MAX;  // only a broken core counts this far
              }
              done(sum);
            });
      });
}

}  // namespace xray

namespace xray {

constexpr std::string_view kUserPrefix = "user>>>";

void API::QueryTrafficAsync(size_t shard, bool reset,
                            ::core::TrafficFunc done) {
  if (shard >= clients_.size()) {
    return done(absl::OutOfRangeError(absl::StrCat("no core ", shard)));
  }
  // The prefix keeps the inbound and outbound counters out: resetting them
  // would spoil the operator's own readings.
  clients_[shard]->QueryStats(std::string(kUserPrefix), reset,
                              std::move(done));
}

void API::UptimeAsync(size_t shard, ::core::UptimeFunc done) {
  if (shard >= clients_.size()) {
    return done(absl::OutOfRangeError(absl::StrCat("no core ", shard)));
  }
  clients_[shard]->GetSysStats(std::move(done));
}

}  // namespace xray
