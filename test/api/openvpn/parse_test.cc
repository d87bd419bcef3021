/*
 * Checks the two parsers for the fields of a status row against tables of texts and expected
 * values. Neither reports an error: an unusable counter becomes 0 and an unusable time becomes
 * kUnreadableSince, so a caller cannot tell a bad counter from a real zero.
 */
#include "api/openvpn/parse.h"

#include <cstdint>
#include <limits>

#include "gtest/gtest.h"

namespace openvpn {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The whole text must be an optional sign and digits. Beyond the range the result stays at the
// nearest limit, so 9223372036854775808, one above kMax, gives kMax. Validity outranks saturation:
// the same kind of overlong number with a trailing x gives 0.
TEST(ParseCounterTest, ReadsStrictSignedDecimalsAndSaturates) {
  static const struct {
    const char* text;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"127910", 127910},
      {"+42", 42},
      {"-42", -42},
      {"-0", 0},
      {"0007", 7},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"99999999999999999999999", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {"-99999999999999999999999", kMin},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"12abc", 0},
      {"abc", 0},
      {" 12", 0},
      {"12 ", 0},
      {"12\r", 0},
      {"1_000", 0},
      {"1.5", 0},
      {"0x10", 0},
      {"++1", 0},
      {"99999999999999999999999x", 0},
  };
  // The quotes in the message make leading and trailing blanks visible.
  for (const auto& c : cases) {
    EXPECT_EQ(ParseCounter(c.text), c.want) << '"' << c.text << '"';
  }
}

// Seconds from 0001-01-01 to 1970-01-01.
constexpr int64_t kUnixEpoch = 62135596800;

// Seconds count from the start of year 1, so one day earlier is -86400. The hour may have one
// digit. A fraction may follow a point or a comma and is scaled to nanoseconds: ",25" gives
// 250000000, and a tenth digit is dropped without rounding.
TEST(ParseConnectedSinceTest, ReadsValidFormsAsUtc) {
  static const struct {
    const char* text;
    Instant want;
  } cases[] = {
      {"1970-01-01 00:00:00", {kUnixEpoch, 0}},
      {"2026-12-16 21:15:36", {kUnixEpoch + 1797455736, 0}},
      {"2026-12-16 7:05:06", {kUnixEpoch + 1797404706, 0}},
      {"2026-12-16 07:05:06", {kUnixEpoch + 1797404706, 0}},
      {"2026-12-16 23:59:59.5", {kUnixEpoch + 1797465599, 500000000}},
      {"2026-12-16 23:59:59,25", {kUnixEpoch + 1797465599, 250000000}},
      {"2026-12-16 23:59:59.123456789", {kUnixEpoch + 1797465599, 123456789}},
      {"2026-12-16 23:59:59.1234567891", {kUnixEpoch + 1797465599, 123456789}},
      {"2024-02-29 00:00:00", {kUnixEpoch + 1709164800, 0}},
      {"2000-02-29 00:00:00", {kUnixEpoch + 951782400, 0}},
      {"0001-01-01 00:00:01", {1, 0}},
      {"0000-12-31 00:00:00", {-86400, 0}},
  };
  for (const auto& c : cases) {
    const Instant got = ParseConnectedSince(c.text);
    EXPECT_EQ(got.seconds, c.want.seconds) << c.text;
    EXPECT_EQ(got.nanos, c.want.nanos) << c.text;
  }
}

// Near misses of the accepted form: surrounding blanks, wrong digit counts, zone suffixes, a point
// without digits, and dates or times that do not exist. 1900 was no leap year, and second 60 is
// refused.
TEST(ParseConnectedSinceTest, GivesYearOneForAnythingElse) {
  static const char* const cases[] = {
      "",
      "2026-12-16 21:15:36\r",
      "2026-12-16 21:15:36 ",
      " 2026-12-16 21:15:36",
      "2026-12-16T21:15:36",
      "2026-12-16  21:15:36",
      "2026-12-16 21:15",
      "2026-12-16 21:15:3",
      "2026-12-16 21:5:36",
      "2026-12-16 121:15:36",
      "2026-12-16 :15:36",
      "26-12-16 21:15:36",
      "20261-12-16 21:15:36",
      "2026-1-16 21:15:36",
      "2026-12-6 21:15:36",
      "2026/12/16 21:15:36",
      "2026-12-16 21:15:36.",
      "2026-12-16 21:15:36.5x",
      "2026-12-16 21:15:36Z",
      "2026-12-16 21:15:36 UTC",
      "2026-02-30 00:00:00",
      "2025-02-29 00:00:00",
      "1900-02-29 00:00:00",
      "2026-04-31 00:00:00",
      "2026-00-10 00:00:00",
      "2026-13-10 00:00:00",
      "2026-12-00 00:00:00",
      "2026-12-16 24:00:00",
      "2026-12-16 23:60:00",
      "2026-12-16 23:59:60",
      "+026-12-16 21:15:36",
      "Mon Dec 16 21:15:36 2026",
  };
  for (const char* text : cases) {
    EXPECT_EQ(ParseConnectedSince(text), kUnreadableSince)
        << '"' << text << '"';
  }
}

}  // namespace
}  // namespace openvpn
