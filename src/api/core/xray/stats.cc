#include <cstdint>

#include "absl/strings/str_cat.h"
#include "api/core/xray/api.h"

namespace xray {

namespace stats = app::stats::command;

absl::StatusOr<int64_t> API::readCounter(const std::string& hash,
                                         const std::string& name) {
  absl::StatusOr<std::shared_ptr<StatsService::Stub>> service =
      next(hash).Stats();
  if (!service.ok()) return service.status();
  stats::GetStatsRequest request;
  request.set_name(name);
  request.set_reset(true);
  stats::GetStatsResponse response;
  grpc::ClientContext context;
  grpc::Status status = (*service)->GetStats(&context, request, &response);
  if (!status.ok()) return FromGrpc(status);
  return response.stat().value();  // an answer without a counter reads 0
}

int64_t API::GetStats(const std::string& hash) {
  // Each counter is reset as it is read, so what one of them gathered is
  // reported even when the other cannot be read: dropping it would lose it.
  absl::StatusOr<int64_t> uplink =
      readCounter(hash, absl::StrCat("user>>>", hash, ">>>traffic>>>uplink"));
  absl::StatusOr<int64_t> downlink =
      readCounter(hash, absl::StrCat("user>>>", hash, ">>>traffic>>>downlink"));
  int64_t sum;
  if (__builtin_add_overflow(uplink.value_or(0), downlink.value_or(0), &sum)) {
    return INT64_MAX;  // only a broken core counts this far
  }
  return sum;
}

}  // namespace xray
