// How an error is written into the "error" field of a log line: one form
// for every module.
#ifndef TARN_LOGGER_ERROR_TEXT_H_
#define TARN_LOGGER_ERROR_TEXT_H_

#include <string>

#include "absl/status/status.h"

namespace logger {

// The error's own message, as the service or library gave it (gRPC's
// "Deadline Exceeded", "failed to connect to all addresses; ..."), which
// already tells a deadline from an unreachable service. A message that is
// empty would tell nothing, so the code's name ("DEADLINE_EXCEEDED") stands
// in for it. An ok status gives the empty text.
inline std::string ErrorText(const absl::Status& status) {
  if (status.ok()) return {};
  if (!status.message().empty()) return std::string(status.message());
  return absl::StatusCodeToString(status.code());
}

}  // namespace logger

#endif  // TARN_LOGGER_ERROR_TEXT_H_
