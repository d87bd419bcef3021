// How errors are written into log fields.
#ifndef TARN_API_ERRORS_H_
#define TARN_API_ERRORS_H_

#include <string>

#include "absl/status/status.h"

namespace api {

// The error's own text, as the "error" field carries it.
inline std::string ErrorText(const absl::Status& status) {
  return std::string(status.message());
}

}  // namespace api

#endif  // TARN_API_ERRORS_H_
