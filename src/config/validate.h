// Checks of the settings that must be sound before anything starts: a value
// that cannot be used stops the process at start, with a message that names
// the key, instead of failing later in the middle of the work.
#ifndef TARN_CONFIG_VALIDATE_H_
#define TARN_CONFIG_VALIDATE_H_

#include <chrono>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "config/config.h"

namespace config {

// A duration setting: the empty text gives `fallback`; otherwise the text
// must parse (see ParseDuration). A zero or negative value is refused unless
// `zero_allowed` (then zero passes, a negative value is still refused).
// The error names `key`: `endpoints.timeout: invalid duration "x"`.
absl::StatusOr<std::chrono::nanoseconds> DurationSetting(
    std::string_view key, std::string_view text,
    std::chrono::nanoseconds fallback, bool zero_allowed = false);

// endpoints.timeout: the deadline of every core request; 10 s when empty.
absl::StatusOr<std::chrono::nanoseconds> EndpointTimeout(const Config& config);
// cache.timeout: the deadline of every call to the cache service; 10 s when
// empty. Takes the text alone: the cache client checks its own record.
absl::StatusOr<std::chrono::nanoseconds> CacheTimeout(std::string_view text);

// metrics.resync: how often every account's provisioning is asked for
// again whatever the agent believes the cores hold; 0 (empty text) means the
// record is off and every tick adds or removes every account.
absl::StatusOr<std::chrono::nanoseconds> ResyncPeriod(const Config& config);
// auth.fallback: 0 when absent (off).
absl::StatusOr<std::chrono::nanoseconds> AuthFallback(const Config& config);

// maxConnections: the bound on open /auth connections; 0 (or absent) lets
// the agent derive it from the descriptor limit. A negative value is
// refused: "maxConnections: negative connection bound -1".
absl::Status ConnectionBound(const Config& config);

// A keepalive setting (`key` is "cache.keepalive" or "endpoints.keepalive"):
// the ping interval of the gRPC channels it configures. Empty gives 5 min,
// "0" turns keepalive off; a negative or unreadable value is refused.
absl::StatusOr<std::chrono::nanoseconds> KeepaliveSetting(
    std::string_view key, std::string_view text);

// The form of a listener's address (`key` names the setting): "host:port",
// with a decimal port up to 65535 and the host possibly empty (every
// interface) or a bracketed IPv6 address. The host is not resolved.
// "listen: invalid address \"x\"".
absl::Status AddressForm(std::string_view key, const std::string& text);

// telemetry.listen: empty (no telemetry listener) or an address of the form
// above; it must differ from `listen`, whose listener cannot share the
// port. "telemetry.listen: invalid address \"x\"".
absl::Status TelemetryListen(const Config& config);

// listen: empty (every interface, port 80) or an address of the form above.
// Not part of Validate: a start binds whatever the text says and only logs
// a failure; the configuration check refuses a malformed one beforehand.
absl::Status ListenAddress(const Config& config);

// metrics.updateInterval: the metering period, which must parse and be
// positive (an empty text does not parse). The error is the parser's, or
// "non-positive interval \"0s\"", without the key: the metering logs it as
// it is. Not part of Validate: the metering refuses it when it begins.
absl::StatusOr<std::chrono::nanoseconds> UpdateInterval(const Config& config);

// Every check of Validate that fails, in key order: each error names its
// key. Empty when the record is sound.
std::vector<absl::Status> Problems(const Config& config);

// Every check of the record, in key order; the first failure is returned.
absl::Status Validate(const Config& config);

}  // namespace config

#endif  // TARN_CONFIG_VALIDATE_H_
