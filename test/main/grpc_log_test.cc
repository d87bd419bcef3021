/*
 * Sends messages through gRPC's own logging calls and checks the lines that reach the sink of the
 * logger handed to RouteGrpcLog. Each test routes to a logger of its own and opens gRPC's
 * verbosity fully, which leaves the logger's level as the filter under test.
 */
#include "main/grpc_log.h"

#include <grpc/support/log.h>

#include <mutex>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tarn {
namespace {

using ::testing::HasSubstr;

TEST(GrpcLogTest, MessagesBecomeLinesAtTheMatchingLevel) {
  // Static: the routed logger outlives the test.
  static std::mutex mu;
  static std::vector<std::string> lines;
  logger::Config config;
  config.LogLevel = "debug";
  RouteGrpcLog(
      std::make_shared<logger::Logger>(config, [](std::string_view line) {
        std::lock_guard<std::mutex> lock(mu);
        lines.emplace_back(line);
        return std::string();
      }));
  // gRPC itself prints errors only unless told otherwise.
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_DEBUG);

  static const struct {
    gpr_log_severity severity;
    const char* level;
  } cases[] = {
      {GPR_LOG_SEVERITY_DEBUG, "DEBUG"},
      {GPR_LOG_SEVERITY_INFO, "INFO"},
      {GPR_LOG_SEVERITY_ERROR, "ERROR"},
  };
  for (const auto& c : cases) {
    // Passing file and line by hand makes the location predictable, so it can be compared in full.
    gpr_log_message("src/core/lib/x/y.cc", 42, c.severity, "no server name");
  }
  // Must stop the test on a mismatch, because the loop below uses the line's index to pick from
  // the three cases.
  ASSERT_EQ(lines.size(), 3u);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_THAT(lines[i], HasSubstr(std::string("{\"level\":\"") +
                                    cases[i].level + "\",\"ts\":"));
    EXPECT_THAT(lines[i], HasSubstr("\"msg\":\"no server name\",\"source\":"
                                    "\"grpc\",\"location\":\"src/core/lib/x/"
                                    "y.cc:42\"}\n"));
  }
}

TEST(GrpcLogTest, LevelOfTheLoggerHolds) {
  // Static for the same reason as above: the sink may be called after this test returns.
  static std::vector<std::string> lines;
  logger::Config config;
  config.LogLevel = "error";
  RouteGrpcLog(
      std::make_shared<logger::Logger>(config, [](std::string_view line) {
        lines.emplace_back(line);
        return std::string();
      }));
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_DEBUG);
  // gRPC lets this message through at debug verbosity, so it is the logger's error level that has
  // to drop it.
  gpr_log(GPR_INFO, "chatty %d", 1);
  gpr_log(GPR_ERROR, "broken %d", 2);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("\"msg\":\"broken 2\""));
  // The gpr_log macros insert the file and line of the call; the line number is left out so that
  // edits above do not break the test.
  EXPECT_THAT(lines[0], HasSubstr("\"location\":\"" __FILE__ ":"));
}

}  // namespace
}  // namespace tarn
