#include "config/validate.h"

#include <string>

#include "absl/strings/str_cat.h"
#include "config/duration.h"
#include "config/tls.h"

namespace config {

absl::StatusOr<std::chrono::nanoseconds> DurationSetting(
    std::string_view key, std::string_view text,
    std::chrono::nanoseconds fallback, bool zero_allowed) {
  // The fallback is returned without the range check below, so it may be zero even where a written
  // zero is refused.
  if (text.empty()) return fallback;
  absl::StatusOr<std::chrono::nanoseconds> value = ParseDuration(text);
  if (!value.ok()) {
    return absl::InvalidArgumentError(
        absl::StrCat(std::string(key), ": ", value.status().message()));
  }
  // With zero_allowed "0" passes and only negatives fail; without it zero fails too, and the
  // message says "non-positive" instead of "negative".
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

absl::StatusOr<std::chrono::nanoseconds> CacheTimeout(std::string_view text) {
  return DurationSetting("cache.timeout", text, std::chrono::seconds(10));
}

absl::StatusOr<std::chrono::nanoseconds> ResyncPeriod(const Config& config) {
  // Zero comes only from leaving the setting empty, as zero_allowed keeps its default of false.
  return DurationSetting("metrics.resync", config.Metrics.Resync,
                         std::chrono::nanoseconds(0));
}

absl::StatusOr<std::chrono::nanoseconds> AuthFallback(const Config& config) {
  // Unlike metrics.resync, a written zero is accepted here and means the same as an empty text.
  return DurationSetting("auth.fallback", config.Auth.Fallback,
                         std::chrono::nanoseconds(0), /*zero_allowed=*/true);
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

absl::Status AddressForm(std::string_view key, const std::string& text) {
  const size_t colon = text.rfind(':');
  const std::string_view host = std::string_view(text).substr(0, colon);
  const std::string_view port = colon == std::string::npos
                                    ? ""
                                    : std::string_view(text).substr(colon + 1);
  bool sound = !port.empty() && port.size() <= 5 &&
               port.find_first_not_of("0123456789") == std::string::npos &&
               std::stoi(std::string(port)) <= 65535;
  if (sound && host.find(':') != std::string_view::npos) {
    // Only a bracketed IPv6 address holds colons of its own.
    sound = host.size() > 2 && host.front() == '[' && host.back() == ']';
  }
  if (sound) return absl::OkStatus();
  return absl::InvalidArgumentError(
      absl::StrCat(std::string(key), ": invalid address \"", text, "\""));
}

absl::Status TelemetryListen(const Config& config) {
  const std::string& text = config.Telemetry.Listen;
  if (text.empty()) return absl::OkStatus();
  if (absl::Status form = AddressForm("telemetry.listen", text); !form.ok()) {
    return form;
  }
  if (text == config.Listen) {
    return absl::InvalidArgumentError(absl::StrCat(
        "telemetry.listen: same address as listen \"", text, "\""));
  }
  return absl::OkStatus();
}

absl::Status ListenAddress(const Config& config) {
  if (config.Listen.empty()) return absl::OkStatus();
  return AddressForm("listen", config.Listen);
}

absl::StatusOr<std::chrono::nanoseconds> UpdateInterval(const Config& config) {
  const std::string& text = config.Metrics.UpdateInterval;
  absl::StatusOr<std::chrono::nanoseconds> interval = ParseDuration(text);
  if (interval.ok() && interval->count() <= 0) {
    return absl::InvalidArgumentError(
        absl::StrCat("non-positive interval \"", text, "\""));
  }
  return interval;
}

std::vector<absl::Status> Problems(const Config& config) {
  const absl::Status checks[] = {
      ConnectionBound(config),
      KeepaliveSetting("cache.keepalive", config.Cache.Keepalive).status(),
      CacheTimeout(config.Cache.Timeout).status(),
      CacheTLS(config.Cache.TLS),
      EndpointTimeout(config).status(),
      KeepaliveSetting("endpoints.keepalive", config.Endpoints.Keepalive)
          .status(),
      TelemetryListen(config),
      ResyncPeriod(config).status(),
      AuthFallback(config).status(),
  };
  std::vector<absl::Status> problems;
  for (const absl::Status& status : checks) {
    if (!status.ok()) problems.push_back(status);
  }
  return problems;
}

absl::Status Validate(const Config& config) {
  std::vector<absl::Status> problems = Problems(config);
  return problems.empty() ? absl::OkStatus() : problems.front();
}

}  // namespace config
