/*
 * Runs real Logger objects against a sink that keeps the lines in memory and a clock that stands
 * still, so whole lines can be compared. A call passes the level check, is encoded with the
 * caller's place and is handed to the sink, whose returned text reports a failed write. The tests
 * follow that path through levels, stack traces, write failures, the exit on Fatal and use from
 * several threads. The last one covers the event logger that sits on top.
 */
#include "logger/logger.h"

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "logger/event.h"

namespace logger {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// An empty `encode` gives JSON and an empty `loglevel` gives info. The tests pass both `console`
// and `CONSOLE`, since case doesn't matter.
Config Make(bool debug, std::string encode, std::string loglevel = "") {
  Config config;
  config.Debug = debug;
  config.Encode = std::move(encode);
  config.LogLevel = std::move(loglevel);
  return config;
}

std::chrono::system_clock::time_point Fixed() {
  return std::chrono::system_clock::time_point{} +
         std::chrono::seconds{1614834367};  // 2021-03-04 05:06:07 UTC
}

// Collects lines handed to the logger's sink.
struct Capture {
  std::mutex mu;
  std::vector<std::string> lines;
  // Empty means the write succeeded.
  std::string fail;  // error text the sink reports

  Sink sink() {
    // The sink points back to this object, so a Capture must outlive each Logger that holds its
    // sink.
    return [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu);
      // Copies the text, as the view need not stay valid after the call.
      lines.emplace_back(line);
      return fail;
    };
  }
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Timestamps then end in `Z` whatever zone the machine is in.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  Capture capture_;
};

// Case is ignored, but the rest must match exactly. An unknown name, such as `warning` or ` info`
// with its space, means debug, so a mistyped level writes more and not less.
TEST(ParseLevelTest, Names) {
  static const struct {
    const char* text;
    Level want;
  } cases[] = {
      {"", Level::kInfo},         {"info", Level::kInfo},
      {"INFO", Level::kInfo},     {"Warn", Level::kWarn},
      {"debug", Level::kDebug},   {"error", Level::kError},
      {"DPanic", Level::kDPanic}, {"panic", Level::kPanic},
      {"FATAL", Level::kFatal},   {"verbose", Level::kDebug},
      {"warning", Level::kDebug}, {" info", Level::kDebug},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.text), c.want) << c.text;
}

TEST_F(LoggerTest, WritesAtOrAboveTheLevel) {
  static const struct {
    const char* loglevel;
    // With "" the level is info, which lets two lines through; `verbose` is unknown and so debug,
    // which lets through all three.
    size_t want;  // of the debug, info, error lines written
  } cases[] = {{"", 2}, {"Warn", 1}, {"verbose", 3}, {"fatal", 0}};
  for (const auto& c : cases) {
    // A new one for each case, so the counts don't add up.
    Capture capture;
    Logger logger(Make(false, "", c.loglevel), capture.sink(), Fixed);
    logger.Debug("d");
    logger.Info("i");
    logger.Error("e");
    EXPECT_EQ(capture.lines.size(), c.want) << c.loglevel;
  }
}

TEST_F(LoggerTest, NamesTheCallingLine) {
  Logger logger(Make(false, "CONSOLE"), capture_.sink(), Fixed);
  // The logging call has to stay on the very next line, or the number expected below is wrong.
  const unsigned line = __LINE__ + 1;
  logger.Info("hello", {Field("hash", "ab")});
  ASSERT_EQ(capture_.lines.size(), 1u);
  EXPECT_EQ(capture_.lines[0],
            "2021-03-04T05:06:07Z\tINFO\tlogger/logger_test.cc:" +
                std::to_string(line) + "\thello\t{\"hash\": \"ab\"}\n");
}

TEST_F(LoggerTest, StackTraceOnlyForErrorsInDebugMode) {
  Logger debug(Make(true, "console"), capture_.sink(), Fixed);
  Logger plain(Make(false, "console"), capture_.sink(), Fixed);
  debug.Info("i");
  debug.Error("e");
  plain.Error("e");
  ASSERT_EQ(capture_.lines.size(), 3u);
  // Each line ends in a newline, so a single one means no trace follows.
  EXPECT_EQ(
      std::count(capture_.lines[0].begin(), capture_.lines[0].end(), '\n'), 1);
  EXPECT_EQ(
      std::count(capture_.lines[2].begin(), capture_.lines[2].end(), '\n'), 1);
  // The trace starts at the test itself, not inside the logger.
  const std::string& line = capture_.lines[1];
  // The first newline ends the message; the trace begins right after it.
  const size_t start = line.find('\n') + 1;
  EXPECT_THAT(
      line.substr(start),
      StartsWith("logger::(anonymous "
                 "namespace)::LoggerTest_StackTraceOnlyForErrorsInDebugMode_"
                 "Test::TestBody()\n\t"));
  EXPECT_THAT(line, HasSubstr("test/logger/logger_test.cc:"));
  EXPECT_THAT(line.substr(start), ::testing::Not(HasSubstr("src/logger/")));
}

// The newlines of the trace are escaped inside the `S` string, so the entry is still one line of
// output.
TEST_F(LoggerTest, JsonStackTraceUnderS) {
  Logger logger(Make(true, ""), capture_.sink(), Fixed);
  logger.Error("failed", {Field("error", "boom")});
  ASSERT_EQ(capture_.lines.size(), 1u);
  EXPECT_THAT(
      capture_.lines[0],
      StartsWith(
          R"({"L":"\u001b[31mERROR\u001b[0m","T":"2021-03-04T05:06:07Z","C":"logger/logger_test.cc:)"));
  EXPECT_THAT(capture_.lines[0],
              HasSubstr(R"(,"M":"failed","error":"boom","S":"logger::)"));
  EXPECT_EQ(capture_.lines[0].back(), '\n');
  EXPECT_EQ(
      std::count(capture_.lines[0].begin(), capture_.lines[0].end(), '\n'), 1);
}

TEST_F(LoggerTest, FailedWriteIsReportedAndLoggingGoesOn) {
  capture_.fail = "write /dev/stdout: broken pipe";
  // The clock is moved by 250 ms to show that the report on stderr keeps the fraction, as `.25`.
  Logger logger(Make(false, ""), capture_.sink(),
                [] { return Fixed() + std::chrono::milliseconds(250); });
  ::testing::internal::CaptureStderr();
  logger.Info("lost");
  logger.Info("lost too");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "2021-03-04 05:06:07.25 +0000 UTC write error: write /dev/stdout: "
            "broken pipe\n"
            "2021-03-04 05:06:07.25 +0000 UTC write error: write /dev/stdout: "
            "broken pipe\n");
  // The sink was called for the second message too: a failed write doesn't turn logging off.
  EXPECT_EQ(capture_.lines.size(), 2u);
}

TEST_F(LoggerTest, FatalWritesThenExits) {
  // The block runs in a child process, whose memory is gone when it exits. The sink therefore
  // writes to stderr, which is what the pattern is matched against.
  EXPECT_EXIT(
      {
        Logger logger(
            Make(false, "console", "error"),
            [](std::string_view line) {
              (void)!::write(STDERR_FILENO, line.data(), line.size());
              return std::string();
            },
            Fixed);
        logger.Fatal("cannot go on", {Field("error", "bad")});
      },
      ::testing::ExitedWithCode(1),
      "FATAL\t.*cannot go on\t\\{\"error\": \"bad\"\\}");
}

// Four threads write 200 lines each, 800 in all. Each line must hold the whole 5000-character
// payload with its tabs and field, so text mixed in from another thread fails the check.
TEST_F(LoggerTest, LinesStayWholeAcrossThreads) {
  Logger logger(Make(false, "console"), capture_.sink(), Fixed);
  const std::string payload(5000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) logger.Info(payload, {Field("n", "1")});
    });
  }
  // After the joins nothing writes any more, so the lines can be read without the mutex.
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(capture_.lines.size(), 800u);
  for (const auto& line : capture_.lines) {
    ASSERT_THAT(line, HasSubstr("\t" + payload + "\t{\"n\": \"1\"}\n"));
  }
}

TEST_F(LoggerTest, EventLoggerWritesOnlyInDebugMode) {
  auto debug =
      std::make_shared<Logger>(Make(true, "console"), capture_.sink(), Fixed);
  auto plain =
      std::make_shared<Logger>(Make(false, "console"), capture_.sink(), Fixed);
  const Event started{"started", {}, false};
  const Event failed{
      "start failed", {Field("error", "context deadline exceeded")}, true};
  for (const Event* event : {&started, &failed}) {
    // Config and logger are both out of debug mode here, and even the failed event leaves no line.
    NewEventLogger(Make(false, ""), plain)->LogEvent(*event);
  }
  EXPECT_TRUE(capture_.lines.empty());
  // The event's last member picks the level: `started` comes out as INFO, the failed start as
  // ERROR with its field.
  for (const Event* event : {&started, &failed}) {
    NewEventLogger(Make(true, ""), debug)->LogEvent(*event);
  }
  ASSERT_EQ(capture_.lines.size(), 2u);
  // The place named is the event logger's own source, where the Logger is called, and not the code
  // that raised the event.
  EXPECT_THAT(capture_.lines[0],
              HasSubstr("\x1b[34mINFO\x1b[0m\tlogger/event.cc:"));
  EXPECT_THAT(capture_.lines[0], ::testing::EndsWith("\tstarted\n"));
  EXPECT_THAT(capture_.lines[1],
              HasSubstr("\x1b[31mERROR\x1b[0m\tlogger/event.cc:"));
  EXPECT_THAT(
      capture_.lines[1],
      HasSubstr(
          "\tstart failed\t{\"error\": \"context deadline exceeded\"}\n"));
}

}  // namespace
}  // namespace logger
