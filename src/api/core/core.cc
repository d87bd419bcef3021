#include "api/core/core.h"

#include <future>
#include <utility>

namespace core {
namespace {

// Starts `operation` with a callback that hands its result over, and waits.
template <typename Result, typename Start>
Result Wait(Start start) {
  auto promise = std::make_shared<std::promise<Result>>();
  std::future<Result> result = promise->get_future();
  start([promise](Result value) { promise->set_value(std::move(value)); });
  return result.get();
}

}  // namespace

absl::Status Core::AddUser(const proto::Account& account) {
  return Wait<absl::Status>(
      [&](StatusFunc done) { AddUserAsync(account, std::move(done)); });
}

absl::Status Core::RemoveUser(const std::string& hash) {
  return Wait<absl::Status>(
      [&](StatusFunc done) { RemoveUserAsync(hash, std::move(done)); });
}

int64_t Core::GetStats(const std::string& hash) {
  return Wait<int64_t>(
      [&](BytesFunc done) { GetStatsAsync(hash, std::move(done)); });
}

void Core::QueryTrafficAsync(size_t, TrafficFunc done) {
  done(absl::UnimplementedError("the core driver cannot query traffic"));
}

void Core::UptimeAsync(size_t, UptimeFunc done) {
  done(absl::UnimplementedError("the core driver cannot tell its uptime"));
}

absl::StatusOr<Traffic> Core::QueryTraffic(size_t shard) {
  return Wait<absl::StatusOr<Traffic>>(
      [&](TrafficFunc done) { QueryTrafficAsync(shard, std::move(done)); });
}

absl::StatusOr<uint32_t> Core::Uptime(size_t shard) {
  return Wait<absl::StatusOr<uint32_t>>(
      [&](UptimeFunc done) { UptimeAsync(shard, std::move(done)); });
}

}  // namespace core
