// Duration texts as written in the configuration: "30s", "1h30m", "1.5m".
#ifndef TARN_CONFIG_DURATION_H_
#define TARN_CONFIG_DURATION_H_

#include <chrono>
#include <string_view>

#include "absl/status/statusor.h"

namespace config {

// Parses one or more decimal numbers, each with an optional fraction and a
// unit among ns, us, µs (U+00B5 or U+03BC), ms, s, m and h, the whole
// optionally signed; a lone "0" is zero. The empty text, a number without a
// unit, an unknown unit and a value beyond the 64-bit nanosecond range are
// errors (InvalidArgument, the message names the text).
absl::StatusOr<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace config

#endif  // TARN_CONFIG_DURATION_H_
