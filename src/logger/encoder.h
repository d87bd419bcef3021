// Line encoders of the structured logger: console and JSON, each in debug or
// plain form. Pure functions of their inputs, safe from any thread; they only
// append to the caller's buffer, so a reused buffer costs no allocation.
#ifndef TARN_LOGGER_ENCODER_H_
#define TARN_LOGGER_ENCODER_H_

#include <chrono>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "logger/logger.h"

namespace logger {

struct EncoderOptions {
  bool debug = false;    // short keys, fractional times, coloured levels
  bool console = false;  // tab-separated line instead of a JSON object
};

// One entry, borrowed from the caller for the duration of Encode.
struct Entry {
  Level level = Level::kInfo;
  std::chrono::system_clock::time_point time;
  std::string_view file;  // full path as the compiler gave it
  unsigned line = 0;
  std::string_view message;
  std::span<const Field> fields;
  std::string_view stack;  // empty: no stack trace element
};

// Appends the whole line, line feed included.
void Encode(const EncoderOptions& options, const Entry& entry,
            std::string* out);

// Appends text as a quoted JSON string: quotes, backslashes and control
// characters escaped, invalid UTF-8 replaced by U+FFFD.
void AppendJsonString(std::string_view text, std::string* out);

// Appends the local time as year-month-dayThh:mm:ss, the fraction of the
// second (trailing zeros dropped, none when zero) when `fraction` is set,
// then "Z" for a zero offset or +hh:mm.
void AppendTime(std::chrono::system_clock::time_point time, bool fraction,
                std::string* out);

// Appends the local time as "2006-01-02 15:04:05.999999999 -0700 MST", the
// form in which failed writes are reported.
void AppendReportTime(std::chrono::system_clock::time_point time,
                      std::string* out);

// The last directory and the file name of a path.
std::string_view TrimmedPath(std::string_view path);

// The capital name of a level.
std::string_view LevelName(Level level);

}  // namespace logger

#endif  // TARN_LOGGER_ENCODER_H_
