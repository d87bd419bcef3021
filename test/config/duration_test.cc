/*
 * Runs ParseDuration over a table of texts and checks whether each is accepted, the exact
 * nanosecond count when it is, and that a refusal's message quotes the text.
 */
#include "config/duration.h"

#include "gtest/gtest.h"

namespace config {
namespace {

using std::chrono::nanoseconds;

TEST(ParseDurationTest, Table) {
  static const struct {
    const char* text;
    bool ok;
    // Compared only for accepted rows, so refused rows carry a filler 0. The limit depends on the
    // sign: 9223372036854775808ns is refused, yet the same digits after a minus give INT64_MIN.
    int64_t ns;
  } cases[] = {
      {"0", true, 0},
      {"+0", true, 0},
      {"-0", true, 0},
      {"5s", true, 5'000'000'000},
      {"30s", true, 30'000'000'000},
      {"1m", true, 60'000'000'000},
      {"1h30m", true, 5'400'000'000'000},
      {"1.5h", true, 5'400'000'000'000},
      {"-1.5h", true, -5'400'000'000'000},
      {".5s", true, 500'000'000},
      {"1.s", true, 1'000'000'000},
      {"50ms", true, 50'000'000},
      {"10us", true, 10'000},
      {"10\xC2\xB5s", true, 10'000},  // micro sign
      {"10\xCE\xBCs", true, 10'000},  // Greek mu
      {"7ns", true, 7},
      {"1h1m1s1ms1us1ns", true, 3'661'001'001'001},
      {"0.000000001s", true, 1},
      {"9223372036854775807ns", true, INT64_MAX},
      {"-9223372036854775808ns", true, INT64_MIN},
      {"9223372036854775808ns", false, 0},
      {"3000000h", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"1", false, 0},
      {"s", false, 0},
      {".s", false, 0},
      {"5 minutes", false, 0},
      {"5min", false, 0},
      {" 5s", false, 0},
      {"5s ", false, 0},
      {"1d", false, 0},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    EXPECT_EQ(got.ok(), c.ok) << c.text;
    if (got.ok() && c.ok) {
      EXPECT_EQ(got->count(), c.ns) << c.text;
    }
    if (!got.ok()) {
      // An empty text is found at position 0 of any message, so that row checks the refusal alone.
      EXPECT_NE(got.status().message().find(c.text), std::string::npos)
          << got.status();
    }
  }
}

}  // namespace
}  // namespace config
