// A stand-in for std::source_location where the standard library cannot
// provide it: libstdc++ 12 builds it on __builtin_source_location, which
// clang gains only in version 15, so under clang 14 <source_location> is
// empty. The fuzz build (the only clang build) force-includes this file;
// wherever the library's own type exists, this file adds nothing.
#ifndef TARN_FUZZ_COMPAT_SOURCE_LOCATION_H_
#define TARN_FUZZ_COMPAT_SOURCE_LOCATION_H_

#include <version>

#if !defined(__cpp_lib_source_location)
#include <cstdint>

namespace std {

struct source_location {
  static constexpr source_location current(
      const char* file = __builtin_FILE(),
      const char* function = __builtin_FUNCTION(),
      uint_least32_t line = __builtin_LINE(),
      uint_least32_t column = __builtin_COLUMN()) noexcept {
    source_location here;
    here.file_ = file;
    here.function_ = function;
    here.line_ = line;
    here.column_ = column;
    return here;
  }

  constexpr source_location() noexcept = default;
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr uint_least32_t line() const noexcept { return line_; }
  constexpr uint_least32_t column() const noexcept { return column_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  uint_least32_t line_ = 0;
  uint_least32_t column_ = 0;
};

}  // namespace std

#endif  // !__cpp_lib_source_location
#endif  // TARN_FUZZ_COMPAT_SOURCE_LOCATION_H_
