/*
 * Turns date, Unix-time and counter texts into numbers, reporting bad input through return values.
 * Both time parsers count seconds from 0001-01-01 with no zone applied, so their results share one
 * scale. The date parser walks the text with helpers that move a common position only on success,
 * then checks the ranges. Unreadable input gives kUnreadableSince for a date, nullopt for a Unix
 * time and 0 for a counter.
 */
#include "api/openvpn/parse.h"

#include <limits>

namespace openvpn {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `count` digits at *pos; advances *pos past them.
bool ReadDigits(std::string_view text, size_t* pos, int count, int* value) {
  if (text.size() < *pos + count) return false;
  int v = 0;
  for (int i = 0; i < count; ++i) {
    char c = text[*pos + i];
    if (!IsDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  *pos += count;
  *value = v;
  return true;
}

bool Expect(std::string_view text, size_t* pos, char c) {
  if (*pos >= text.size() || text[*pos] != c) return false;
  ++*pos;
  return true;
}

bool IsLeapYear(int year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30,
                                  31, 31, 30, 31, 30, 31};
  // The month must already be 1 to 12, since it indexes the table unchecked.
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given civil date (any year, proleptic).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day last: January and February belong to the
  // year before. 1970-01-01 becomes year 1969 with doy 306, and the sum comes to 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Reads "." or "," and one or more digits at *pos into nanoseconds.
bool ReadFraction(std::string_view text, size_t* pos, int32_t* nanos) {
  // The caller makes sure that *pos is inside the text.
  if (text[*pos] != '.' && text[*pos] != ',') return false;
  size_t end = *pos + 1;
  int32_t value = 0;
  int used = 0;
  for (; end < text.size() && IsDigit(text[end]); ++end) {
    // Digits past the ninth are consumed but dropped, not rounded.
    if (used < 9) value = value * 10 + (text[end] - '0'), ++used;
  }
  if (end == *pos + 1) return false;
  // Scales short fractions up to nanoseconds: ".5" gives 500000000.
  for (; used < 9; ++used) value *= 10;
  *pos = end;
  *nanos = value;
  return true;
}

}  // namespace

Instant ParseConnectedSince(std::string_view text) {
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!ReadDigits(text, &pos, 4, &year) || !Expect(text, &pos, '-') ||
      !ReadDigits(text, &pos, 2, &month) || !Expect(text, &pos, '-') ||
      !ReadDigits(text, &pos, 2, &day) || !Expect(text, &pos, ' ')) {
    return kUnreadableSince;
  }
  // The hour takes one digit or two.
  if (!ReadDigits(text, &pos, 2, &hour) && !ReadDigits(text, &pos, 1, &hour)) {
    return kUnreadableSince;
  }
  if (!Expect(text, &pos, ':') || !ReadDigits(text, &pos, 2, &minute) ||
      !Expect(text, &pos, ':') || !ReadDigits(text, &pos, 2, &second)) {
    return kUnreadableSince;
  }
  int32_t nanos = 0;
  if (pos < text.size() && !ReadFraction(text, &pos, &nanos)) {
    return kUnreadableSince;
  }
  // Trailing text is refused, and the month is checked before DaysInMonth uses it.
  if (pos != text.size() || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return kUnreadableSince;
  }
  const int64_t days = DaysFromCivil(year, month, day) - DaysFromCivil(1, 1, 1);
  return Instant{days * kSecondsPerDay + hour * 3600 + minute * 60 + second,
                 nanos};
}

std::optional<Instant> ParseUnixTime(std::string_view text) {
  // Eighteen digits plus the epoch offset still fit in int64_t; nineteen might not.
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t seconds = 0;
  for (char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    seconds = seconds * 10 + (c - '0');
  }
  // Seconds from 0001-01-01 to 1970-01-01: 719162 days, or 62135596800.
  const int64_t epoch = -DaysFromCivil(1, 1, 1) * kSecondsPerDay;
  return Instant{epoch + seconds, 0};
}

int64_t ParseCounter(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  for (char c : text) {
    if (!IsDigit(c)) return 0;
  }
  // The magnitude limit: 2^63 - 1 upwards, 2^63 downwards.
  const uint64_t limit =
      static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + negative;
  uint64_t magnitude = 0;
  for (char c : text) {
    // Tested before multiplying, so magnitude cannot wrap; a counter beyond the limit is clamped
    // to it.
    if (magnitude > (limit - (c - '0')) / 10) {
      return negative ? std::numeric_limits<int64_t>::min()
                      : std::numeric_limits<int64_t>::max();
    }
    magnitude = magnitude * 10 + (c - '0');
  }
  // Negated while unsigned, because 2^63 has no positive int64_t form.
  return negative ? static_cast<int64_t>(0 - magnitude)
                  : static_cast<int64_t>(magnitude);
}

}  // namespace openvpn
