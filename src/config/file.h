// Reading the files the configuration names: the configuration file itself
// and the files its keys point to.
#ifndef TARN_CONFIG_FILE_H_
#define TARN_CONFIG_FILE_H_

#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace config {

// The system's text for an error, in the "open /x: permission denied" form.
absl::Status SystemError(std::string_view op, const std::string& path,
                         int error);

// The whole file, or nullopt when there is no file at path. Any other
// failure to open or read it is an error, and so is a file over 4 MiB (a
// wrong path naming a device or a log must not fill memory).
absl::StatusOr<std::optional<std::string>> ReadFile(const std::string& path);

}  // namespace config

#endif  // TARN_CONFIG_FILE_H_
