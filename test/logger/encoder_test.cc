/*
 * Compares encoded log lines and their parts byte for byte with the expected text. Encode is run
 * over the mix of debug and console modes, with time zone, fields and stack trace varied. The
 * string escaping, the time format of error reports and the path trimming then get tables of their
 * own. The time zone is process-wide state, so each case that prints a time sets it first.
 */
#include "logger/encoder.h"

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace logger {
namespace {

using std::chrono::nanoseconds;
using std::chrono::sys_days;

// 2021-03-04 05:06:07 UTC plus `nanos`.
std::chrono::system_clock::time_point At(long nanos) {
  using namespace std::chrono;
  // The sum counts nanoseconds. Where the system clock is coarser it doesn't convert by itself, so
  // the cast is needed.
  return time_point_cast<system_clock::duration>(
      sys_days{year{2021} / 3 / 4} + hours{5} + minutes{6} + seconds{7} +
      nanoseconds{nanos});
}

// In this notation the sign counts west of UTC: `XST-05:30` is five and a half hours ahead and
// prints as `+05:30`, turning 05:06:07 UTC into 10:36:07.
void SetZone(const char* tz) {
  setenv("TZ", tz, 1);
  // Makes the C library read TZ again; not every conversion function does so itself.
  tzset();
}

TEST(EncoderTest, Lines) {
  const std::vector<Field> two = {Field("hash", "ab"), Field("error", "x\"y")};
  const std::vector<Field> list = {
      Field("stacktrace", std::vector<std::string>{"a", "b"})};
  static const struct {
    const char* zone;
    // `debug` gives JSON the one-letter keys, colours the level and keeps the fraction of a
    // second: 120000000 prints as `.12` with it and not at all without. `console` gives columns
    // split by tabs, with the fields as one JSON object at the end.
    bool debug, console;
    Level level;
    long nanos;
    const std::vector<Field>* fields;
    // JSON puts this under `S` with its newlines escaped; console output puts it after the message
    // on lines of its own.
    const char* stack;
    const char* want;
  } cases[] = {
      {"XST-05:30", false, false, Level::kInfo, 120000000, nullptr, "",
       R"({"level":"INFO","ts":"2021-03-04T10:36:07+05:30","caller":"api/loader.cc:12","msg":"hi"})"
       "\n"},
      {"UTC", false, false, Level::kError, 0, &two, "",
       R"({"level":"ERROR","ts":"2021-03-04T05:06:07Z","caller":"api/loader.cc:12","msg":"hi","hash":"ab","error":"x\"y"})"
       "\n"},
      {"XST+03", true, false, Level::kError, 120000000, &two, "f\n\tx.cc:1",
       R"({"L":"\u001b[31mERROR\u001b[0m","T":"2021-03-04T02:06:07.12-03:00","C":"api/loader.cc:12","M":"hi","hash":"ab","error":"x\"y","S":"f\n\tx.cc:1"})"
       "\n"},
      {"UTC", true, false, Level::kDebug, 0, &list, "",
       R"({"L":"\u001b[35mDEBUG\u001b[0m","T":"2021-03-04T05:06:07Z","C":"api/loader.cc:12","M":"hi","stacktrace":["a","b"]})"
       "\n"},
      {"UTC", false, true, Level::kInfo, 5, nullptr, "",
       "2021-03-04T05:06:07Z\tINFO\tapi/loader.cc:12\thi\n"},
      {"UTC", false, true, Level::kWarn, 0, &two, "",
       "2021-03-04T05:06:07Z\tWARN\tapi/loader.cc:12\thi\t"
       R"({"hash": "ab", "error": "x\"y"})"
       "\n"},
      {"UTC", true, true, Level::kInfo, 1, &list, "",
       "2021-03-04T05:06:07.000000001Z\t\x1b[34mINFO\x1b[0m\tapi/loader.cc:12"
       "\thi\t"
       R"({"stacktrace": ["a", "b"]})"
       "\n"},
      {"XST-01", true, true, Level::kFatal, 999999999, nullptr, "f\n\tx.cc:1",
       "2021-03-04T06:06:07.999999999+01:00\t\x1b[31mFATAL\x1b[0m\t"
       "api/loader.cc:12\thi\nf\n\tx.cc:1\n"},
  };
  for (const auto& c : cases) {
    SetZone(c.zone);
    Entry entry;
    entry.level = c.level;
    entry.time = At(c.nanos);
    entry.file = "/work/src/api/loader.cc";
    entry.line = 12;
    entry.message = "hi";
    if (c.fields != nullptr) entry.fields = *c.fields;
    entry.stack = c.stack;
    // Encode has to append to what the buffer already holds, not replace it.
    std::string line = "kept:";
    Encode({.debug = c.debug, .console = c.console}, entry, &line);
    EXPECT_EQ(line, std::string("kept:") + c.want) << c.want;
  }
}

TEST(EncoderTest, JsonStrings) {
  static const struct {
    // A std::string because one input begins with a NUL byte, which would end a C string; that
    // case gives its length, 3.
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c/", R"("a\"b\\c/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f<>&", "\"\x7f<>&\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},                              // cut short
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // > U+10FFFF
      {"\xe2\x82", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(c.in, &out);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// The time is local, with a numeric offset and the zone's name. Seven hours behind UTC, 05:06:07
// falls on the day before, at 22:06:07.
TEST(EncoderTest, ReportTime) {
  static const struct {
    const char* zone;
    long nanos;
    const char* want;
  } cases[] = {
      {"XST-05:30", 120000000, "2021-03-04 10:36:07.12 +0530 XST"},
      {"UTC", 0, "2021-03-04 05:06:07 +0000 UTC"},
      {"ABC+07", 1, "2021-03-03 22:06:07.000000001 -0700 ABC"},
  };
  for (const auto& c : cases) {
    SetZone(c.zone);
    std::string out;
    AppendReportTime(At(c.nanos), &out);
    EXPECT_EQ(out, c.want);
  }
}

// Keeps the file name and the directory just above it. With fewer than two slashes there is
// nothing to cut, so `/loader.cc` keeps its slash.
TEST(EncoderTest, TrimmedPath) {
  static const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"/work/main/src/api/loader.cc", "api/loader.cc"},
      {"api/loader.cc", "api/loader.cc"},
      {"loader.cc", "loader.cc"},
      {"/loader.cc", "/loader.cc"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimmedPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace logger
