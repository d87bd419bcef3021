// How errors are written into log fields.
#ifndef TARN_API_ERRORS_H_
#define TARN_API_ERRORS_H_

#include <string>

#include "absl/status/status.h"
#include "logger/error_text.h"

namespace api {

// The error's text, as the "error" field carries it: the same form as the
// cache client's lines (see logger::ErrorText).
inline std::string ErrorText(const absl::Status& status) {
  return logger::ErrorText(status);
}

}  // namespace api

#endif  // TARN_API_ERRORS_H_
