// The process's structured logger: one object, shared by every component.
//
// Thread-safety: every method may be called from any thread at once. Each
// entry is encoded apart and written to its sink with one write under one
// lock, so lines never interleave. Nothing changes after construction.
#ifndef TARN_LOGGER_LOGGER_H_
#define TARN_LOGGER_LOGGER_H_

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace logger {

// The "logger" section of the configuration file.
struct Config {
  bool Debug = false;    // "debug"
  std::string Encode;    // "encode": "console" in any case, else JSON
  std::string LogLevel;  // "loglevel"
};

enum class Level { kDebug, kInfo, kWarn, kError, kDPanic, kPanic, kFatal };

// One named field of an entry. Texts and error texts are written as JSON
// strings; a list (the container's "stacktrace") as a JSON array of strings.
struct Field {
  std::string_view key;
  std::string text;
  std::vector<std::string> list;
  bool is_list = false;

  Field(std::string_view k, std::string v) : key(k), text(std::move(v)) {}
  Field(std::string_view k, std::vector<std::string> v)
      : key(k), list(std::move(v)), is_list(true) {}
};

using Fields = std::initializer_list<Field>;
using Clock = std::function<std::chrono::system_clock::time_point()>;
// Writes one whole line; returns an error text, or empty on success.
using Sink = std::function<std::string(std::string_view line)>;

class Logger {
 public:
  // out: where lines go (standard output when empty); clock: entry times
  // (the system clock when empty). Tests pass their own.
  Logger(const Config& config, Sink out = {}, Clock clock = {});
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool Enabled(Level level) const;

  void Debug(std::string_view msg, Fields fields = {},
             std::source_location loc = std::source_location::current());
  void Info(std::string_view msg, Fields fields = {},
            std::source_location loc = std::source_location::current());
  void Error(std::string_view msg, Fields fields = {},
             std::source_location loc = std::source_location::current());
  // Writes the line, then ends the process with status 1.
  [[noreturn]] void Fatal(
      std::string_view msg, Fields fields = {},
      std::source_location loc = std::source_location::current());

  // The general form the methods above share. A line at fatal level ends
  // the process with status 1 after it has been written.
  void Log(Level level, std::string_view msg, Fields fields,
           std::source_location loc);
  // As Log, for fields gathered at run time.
  void LogFields(Level level, std::string_view msg,
                 std::span<const Field> fields, std::source_location loc);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Reads a "loglevel" text in any letter case; the empty text is info, and
// any text that names no level is debug.
Level ParseLevel(std::string_view text);

// Builds the process's logger from its configuration section. Cannot fail.
std::shared_ptr<Logger> NewLogger(const Config& config);

}  // namespace logger

#endif  // TARN_LOGGER_LOGGER_H_
