#include "config/validate.h"

#include <string>

#include "absl/strings/str_cat.h"
#include "config/duration.h"

namespace config {

absl::StatusOr<std::chrono::nanoseconds> DurationSetting(
    std::string_view key, std::string_view text,
    std::chrono::nanoseconds fallback, bool zero_allowed) {
  if (text.empty()) return fallback;
  absl::StatusOr<std::chrono::nanoseconds> value = ParseDuration(text);
  if (!value.ok()) {
    return absl::InvalidArgumentError(
        absl::StrCat(std::string(key), ": ", value.status().message()));
  }
  const bool refused = zero_allowed ? value->count() < 0 : value->count() <= 0;
  if (refused) {
    return absl::InvalidArgumentError(absl::StrCat(
        std::string(key), ": ", zero_allowed ? "negative" : "non-positive",
        " duration \"", std::string(text), "\""));
  }
  return value;
}

absl::StatusOr<std::chrono::nanoseconds> EndpointTimeout(const Config& config) {
  return DurationSetting("endpoints.timeout", config.Endpoints.Timeout,
                         std::chrono::seconds(10));
}

absl::StatusOr<std::chrono::nanoseconds> ResyncPeriod(const Config& config) {
  return DurationSetting("metrics.resync", config.Metrics.Resync,
                         std::chrono::nanoseconds(0));
}

absl::Status ConnectionBound(const Config& config) {
  if (config.MaxConnections >= 0) return absl::OkStatus();
  return absl::InvalidArgumentError(absl::StrCat(
      "maxConnections: negative connection bound ", config.MaxConnections));
}

absl::StatusOr<std::chrono::nanoseconds> KeepaliveSetting(
    std::string_view key, std::string_view text) {
  // The shortest interval a Go gRPC server accepts from a client by default.
  return DurationSetting(key, text, std::chrono::minutes(5),
                         /*zero_allowed=*/true);
}

absl::Status Validate(const Config& config) {
  if (absl::Status bound = ConnectionBound(config); !bound.ok()) return bound;
  if (auto keepalive =
          KeepaliveSetting("cache.keepalive", config.Cache.Keepalive);
      !keepalive.ok()) {
    return keepalive.status();
  }
  if (auto timeout = EndpointTimeout(config); !timeout.ok()) {
    return timeout.status();
  }
  if (auto keepalive =
          KeepaliveSetting("endpoints.keepalive", config.Endpoints.Keepalive);
      !keepalive.ok()) {
    return keepalive.status();
  }
  if (auto resync = ResyncPeriod(config); !resync.ok()) return resync.status();
  return absl::OkStatus();
}

}  // namespace config
