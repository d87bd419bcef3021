// Replacing environment variables in configuration text.
#ifndef TARN_CONFIG_EXPAND_H_
#define TARN_CONFIG_EXPAND_H_

#include <functional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace config {

// Output larger than this is refused rather than built.
inline constexpr size_t kMaxExpandedText = size_t{16} << 20;

// Expands, left to right: "$$" to "$"; "${NAME}" and "$NAME" (a letter or
// "_", then letters, digits and "_") to the variable's value; "${NAME:def}"
// to the value when set (even empty), else to def, where def runs to the
// first "}" and "\"\"" stands for the empty text. A "$" before anything
// else, or at the end, stays; so does the rest of the text after a "${"
// that has no "}". A variable that is not set and has no default fails
// with `default is empty for "NAME" (use "" for empty string)`.
absl::StatusOr<std::string> ExpandVariables(
    std::string_view text,
    const std::function<bool(const std::string&, std::string*)>& lookup);

}  // namespace config

#endif  // TARN_CONFIG_EXPAND_H_
