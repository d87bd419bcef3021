#include "logger/logger.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string>

#include "absl/base/thread_annotations.h"
#include "logger/encoder.h"
#include "logger/output.h"
#include "logger/stack.h"

namespace logger {
namespace {

// A buffer that has grown past this is let go after the line, so that one
// huge entry does not pin memory on every thread that logged it.
constexpr size_t kKeptBufferBytes = 64 * 1024;

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

Level ParseLevel(std::string_view text) {
  static const struct {
    std::string_view name;
    Level level;
  } kNames[] = {
      {"debug", Level::kDebug}, {"info", Level::kInfo},
      {"", Level::kInfo},       {"warn", Level::kWarn},
      {"error", Level::kError}, {"dpanic", Level::kDPanic},
      {"panic", Level::kPanic}, {"fatal", Level::kFatal},
  };
  for (const auto& entry : kNames) {
    if (EqualsIgnoreCase(text, entry.name)) return entry.level;
  }
  return Level::kDebug;
}

struct Logger::Impl {
  EncoderOptions options;
  Level level = Level::kInfo;
  Sink out;
  Clock clock;
  // Held while a line is handed to `out`, waits for a full pipe included,
  // so that lines of different threads never interleave.
  std::mutex mu;

  std::string Emit(std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    return out ? out(line) : WriteAll(STDOUT_FILENO, line, "/dev/stdout");
  }
};

Logger::Logger(const Config& config, Sink out, Clock clock)
    : impl_(std::make_unique<Impl>()) {
  impl_->options.debug = config.Debug;
  impl_->options.console = EqualsIgnoreCase(config.Encode, "console");
  impl_->level = ParseLevel(config.LogLevel);
  impl_->out = std::move(out);
  impl_->clock = clock ? std::move(clock)
                       : [] { return std::chrono::system_clock::now(); };
}

Logger::~Logger() = default;

bool Logger::Enabled(Level level) const { return level >= impl_->level; }

void Logger::Debug(std::string_view msg, Fields fields,
                   std::source_location loc) {
  Log(Level::kDebug, msg, fields, loc);
}

void Logger::Info(std::string_view msg, Fields fields,
                  std::source_location loc) {
  Log(Level::kInfo, msg, fields, loc);
}

void Logger::Error(std::string_view msg, Fields fields,
                   std::source_location loc) {
  Log(Level::kError, msg, fields, loc);
}

void Logger::Fatal(std::string_view msg, Fields fields,
                   std::source_location loc) {
  Log(Level::kFatal, msg, fields, loc);
  std::_Exit(1);  // Log has ended the process already; this tells the compiler
}

void Logger::Log(Level level, std::string_view msg, Fields fields,
                 std::source_location loc) {
  LogFields(level, msg, std::span<const Field>(fields.begin(), fields.size()),
            loc);
}

void Logger::LogFields(Level level, std::string_view msg,
                       std::span<const Field> fields,
                       std::source_location loc) {
  if (!Enabled(level)) return;
  std::string stack;
  if (impl_->options.debug && level >= Level::kError) stack = CaptureStack();
  Entry entry{level,  impl_->clock(), loc.file_name(), loc.line(), msg,
              fields, stack};

  thread_local std::string line;
  line.clear();
  Encode(impl_->options, entry, &line);
  const std::string error = impl_->Emit(line);
  if (line.capacity() > kKeptBufferBytes) std::string().swap(line);

  if (!error.empty()) {
    std::string report;
    AppendReportTime(entry.time, &report);
    report.append(" write error: ").append(error).push_back('\n');
    WriteAll(STDERR_FILENO, report, "/dev/stderr");
  }
  // Other threads may still be running: end without running destructors.
  if (level == Level::kFatal) std::_Exit(1);
}

std::shared_ptr<Logger> NewLogger(const Config& config) {
  return std::make_shared<Logger>(config);
}

}  // namespace logger
