// Texts shared by the encoders: JSON strings and times.
#include <time.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "logger/encoder.h"
#include "text/hex.h"

namespace logger {
namespace {

// Length of the valid UTF-8 sequence at the start of s, or 0 when the bytes
// there do not form one (overlong forms and surrogates included).
size_t ValidSequenceLength(std::string_view s) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  // Reads the first byte without a size check, so s must not be empty; AppendJsonString calls this
  // only at an index inside its text.
  const uint8_t b0 = byte(0);
  size_t n;
  uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  // C0 and C1 could only start overlong forms, and 80 to BF are continuation bytes, so all of
  // these fall through to 0.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    // After E0 a second byte below A0 would be an overlong form; after ED one above 9F would
    // encode a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    // Likewise F0 followed by less than 90 is overlong, and F4 followed by more than 8F lies
    // beyond U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The length test must come first: it keeps byte(1) and the loop below inside s when the text
  // ends in mid-sequence.
  if (s.size() < n || byte(1) < lo || byte(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return n;
}

// Pads with zeros up to width but never cuts: 7 at width 2 gives "07", 12345 at width 4 stays
// whole.
void AppendDigits(int value, int width, std::string* out) {
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  for (int pad = width - static_cast<int>(end - buf); pad > 0; --pad) {
    out->push_back('0');
  }
  out->append(buf, end);
}

struct LocalTime {
  struct tm tm;
  long nanos;
};

LocalTime ToLocal(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Rounds down rather than toward zero: 0.25 s before the epoch gives second -1 and 750000000 ns,
  // so nanos is never negative, as AppendFraction needs.
  const auto secs = floor<seconds>(time);
  const time_t t = static_cast<time_t>(secs.time_since_epoch().count());
  LocalTime local{};
  localtime_r(&t, &local.tm);
  local.nanos =
      static_cast<long>(duration_cast<nanoseconds>(time - secs).count());
  return local;
}

void AppendDate(const struct tm& tm, char between, std::string* out) {
  AppendDigits(tm.tm_year + 1900, 4, out);
  out->push_back('-');
  AppendDigits(tm.tm_mon + 1, 2, out);
  out->push_back('-');
  AppendDigits(tm.tm_mday, 2, out);
  out->push_back(between);
  AppendDigits(tm.tm_hour, 2, out);
  out->push_back(':');
  AppendDigits(tm.tm_min, 2, out);
  out->push_back(':');
  AppendDigits(tm.tm_sec, 2, out);
}

// ".123" for 123000000 ns; nothing for 0.
void AppendFraction(long nanos, std::string* out) {
  if (nanos == 0) return;
  char digits[9];
  // Filled from the right to keep leading zeros: 5000000 ns becomes 005000000, trimmed below to
  // ".005". The trimming stops in time because nanos was not zero.
  for (int i = 8; i >= 0; --i, nanos /= 10) digits[i] = '0' + nanos % 10;
  int len = 9;
  while (digits[len - 1] == '0') --len;
  out->push_back('.');
  out->append(digits, len);
}

void AppendOffset(long offset_seconds, bool colon, std::string* out) {
  out->push_back(offset_seconds < 0 ? '-' : '+');
  // The sign is already written, so only the magnitude counts here: -12600 s gives 210 minutes,
  // hence "-03:30" with the colon. Odd seconds are dropped.
  const long minutes =
      (offset_seconds < 0 ? -offset_seconds : offset_seconds) / 60;
  AppendDigits(static_cast<int>(minutes / 60), 2, out);
  if (colon) out->push_back(':');
  AppendDigits(static_cast<int>(minutes % 60), 2, out);
}

}  // namespace

void AppendJsonString(std::string_view text, std::string* out) {
  out->push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < text.size()) {
    const uint8_t b = static_cast<uint8_t>(text[i]);
    if (b >= 0x20 && b < 0x80 && b != '\\' && b != '"') {
      ++i;
      continue;
    }
    size_t valid = 0;
    if (b >= 0x80 && (valid = ValidSequenceLength(text.substr(i))) > 0) {
      i += valid;
      continue;
    }
    // Copies the pending run of unchanged bytes in one go before the escape; start then moves past
    // the replaced byte.
    out->append(text.data() + start, i - start);
    switch (b) {
      case '\\':
        out->append("\\\\");
        break;
      case '"':
        out->append("\\\"");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        if (b < 0x20) {
          out->append("\\u00");
          text::AppendLowerHex(out, b);
        } else {
          // Only one byte is consumed, so each byte of a broken sequence gets its own replacement:
          // E2 82 before a quote gives two.
          out->append("\\ufffd");
        }
    }
    start = ++i;
  }
  out->append(text.data() + start, text.size() - start);
  out->push_back('"');
}

void AppendTime(std::chrono::system_clock::time_point time, bool fraction,
                std::string* out) {
  const LocalTime local = ToLocal(time);
  AppendDate(local.tm, 'T', out);
  if (fraction) AppendFraction(local.nanos, out);
  if (local.tm.tm_gmtoff == 0) {
    out->push_back('Z');
  } else {
    AppendOffset(local.tm.tm_gmtoff, true, out);
  }
}

// Unlike AppendTime, a zero offset is written as "+0000" rather than "Z", and the fraction appears
// whenever it is not zero.
void AppendReportTime(std::chrono::system_clock::time_point time,
                      std::string* out) {
  const LocalTime local = ToLocal(time);
  AppendDate(local.tm, ' ', out);
  AppendFraction(local.nanos, out);
  out->push_back(' ');
  AppendOffset(local.tm.tm_gmtoff, false, out);
  out->push_back(' ');
  out->append(local.tm.tm_zone != nullptr ? local.tm.tm_zone : "");
}

}  // namespace logger
