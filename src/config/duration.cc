/*
 * Reads number and unit pairs from the front of a text and adds them up in nanoseconds.
 * ParseDuration strips the sign, then for each pair calls LeadingInt, after a dot LeadingFraction,
 * and UnitScale; the two readers shorten the view they are given, so their order follows the text.
 * Amounts stay unsigned until the end, where the sign is applied.
 */
#include "config/duration.h"

#include <cstdint>
#include <string>

#include "absl/strings/str_cat.h"

namespace config {
namespace {

// The magnitude of the lowest int64_t, one more than the highest positive value can be.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

absl::Status Invalid(std::string_view text) {
  return absl::InvalidArgumentError(
      absl::StrCat("invalid duration \"", std::string(text), "\""));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Nanoseconds per unit, or 0 for an unknown unit.
uint64_t UnitScale(std::string_view unit) {
  static const struct {
    std::string_view name;
    uint64_t scale;
  } kUnits[] = {
      {"ns", 1},
      {"us", 1'000},
      {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
      {"\xCE\xBCs", 1'000},  // U+03BC Greek small letter mu
      {"ms", 1'000'000},
      {"s", 1'000'000'000},
      {"m", 60'000'000'000},
      {"h", 3'600'000'000'000},
  };
  for (const auto& u : kUnits) {
    if (u.name == unit) return u.scale;
  }
  return 0;
}

// Reads leading digits into *value; false when the value passes 2^63.
bool LeadingInt(std::string_view* s, uint64_t* value) {
  uint64_t v = 0;
  size_t i = 0;
  for (; i < s->size() && IsDigit((*s)[i]); ++i) {
    // Tested before multiplying so that v * 10 + 9 fits in 64 bits; the test after it settles the
    // last digit, where 9223372036854775808 passes and 9223372036854775809 does not.
    if (v > kMaxMagnitude / 10) return false;
    v = v * 10 + static_cast<uint64_t>((*s)[i] - '0');
    if (v > kMaxMagnitude) return false;
  }
  s->remove_prefix(i);
  *value = v;
  return true;
}

// Reads leading fraction digits as value / scale; digits that no longer fit
// only lower the precision.
void LeadingFraction(std::string_view* s, uint64_t* value, double* scale) {
  uint64_t v = 0;
  double sc = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s->size() && IsDigit((*s)[i]); ++i) {
    // Surplus digits are still consumed, or the unit would not be found behind them.
    if (overflow) continue;
    if (v > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t next = v * 10 + static_cast<uint64_t>((*s)[i] - '0');
    if (next > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    v = next;
    sc *= 10;
  }
  s->remove_prefix(i);
  *value = v;
  *scale = sc;
}

}  // namespace

absl::StatusOr<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero needs no unit, and a sign before it is accepted.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Invalid(text);
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Invalid(text);
    uint64_t whole = 0;
    // The length tells "0" from no digits at all, since both give 0: ".5s" and "1.s" pass, ".s"
    // fails.
    size_t before = s.size();
    if (!LeadingInt(&s, &whole)) return Invalid(text);
    bool has_whole = s.size() != before;
    uint64_t fraction = 0;
    double scale = 1;
    bool has_fraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      LeadingFraction(&s, &fraction, &scale);
      has_fraction = s.size() != at;
    }
    if (!has_whole && !has_fraction) return Invalid(text);
    size_t unit_end = 0;
    // Everything up to the next digit or dot is the unit, so in "1h 30m" it is "h " with the
    // space, which is unknown.
    while (unit_end < s.size() && s[unit_end] != '.' && !IsDigit(s[unit_end]))
      ++unit_end;
    if (unit_end == 0) {
      return absl::InvalidArgumentError(
          absl::StrCat("missing unit in duration \"", std::string(text), "\""));
    }
    std::string_view unit = s.substr(0, unit_end);
    s.remove_prefix(unit_end);
    uint64_t per_unit = UnitScale(unit);
    if (per_unit == 0) {
      return absl::InvalidArgumentError(
          absl::StrCat("unknown unit \"", std::string(unit),
                       "\" in duration \"", std::string(text), "\""));
    }
    // Dividing first avoids wrapping: 2562047h passes, 2562048h does not.
    if (whole > kMaxMagnitude / per_unit) return Invalid(text);
    whole *= per_unit;
    if (fraction > 0) {
      // For 1.5m this is 5 * (60e9 / 10) = 30e9, on top of 60e9. The cast drops parts of a
      // nanosecond, so 0.5ns adds 0.
      whole += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(per_unit) / scale));
      if (whole > kMaxMagnitude) return Invalid(text);
    }
    total += whole;
    if (total > kMaxMagnitude) return Invalid(text);
  }
  if (negative) {
    // 2^63 has no positive int64_t, so total - 1 is negated and 1 taken off after: 5 gives -4,
    // then -5.
    return std::chrono::nanoseconds(static_cast<int64_t>(-(total - 1)) - 1);
  }
  if (total > kMaxMagnitude - 1) return Invalid(text);
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace config
