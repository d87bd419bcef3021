// The tarn binary under test, and whether this build is a sanitizer's.
#ifndef TARN_TEST_E2E_BINARY_H_
#define TARN_TEST_E2E_BINARY_H_

#include <cstdlib>
#include <string>

namespace e2e {

// The tarn binary named by the environment variable TARN_BINARY.
inline const std::string& Binary() {
  static const std::string path = [] {
    const char* env = std::getenv("TARN_BINARY");
    return std::string(env != nullptr ? env : "");
  }();
  return path;
}

// A sanitizer keeps shadow state per thread and per allocation, so the
// memory figures of a sanitizer build say nothing about tarn's own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

}  // namespace e2e

#endif  // TARN_TEST_E2E_BINARY_H_
