/*
 * Writes a duration in the largest fitting unit: whole nanoseconds, decimal microseconds or
 * milliseconds, and from one second up hours, minutes and decimal seconds.
 */
#include "invoker/duration.h"

#include <cstdint>
#include <string>

namespace invoker {
namespace {

// value / 10^digits in decimal, trailing zeros of the fraction dropped.
std::string Decimal(uint64_t value, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string text = std::to_string(value / scale);
  std::string fraction = std::to_string(value % scale);
  // Puts back the leading zeros that to_string drops: 1050000 with 6 digits leaves 50000, padded
  // to "050000" and trimmed to "05", so the result is "1.05".
  fraction.insert(0, digits - fraction.size(), '0');
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (!fraction.empty()) text += "." + fraction;
  return text;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds duration) {
  const int64_t count = duration.count();
  if (count == 0) return "0s";
  const std::string sign = count < 0 ? "-" : "";
  // Negated as unsigned, because the magnitude of the smallest int64_t does not fit in an int64_t.
  const uint64_t ns =
      count < 0 ? -static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  if (ns < 1000) return sign + std::to_string(ns) + "ns";
  if (ns < 1000000) return sign + Decimal(ns, 3) + "\u00b5s";
  if (ns < 1000000000) return sign + Decimal(ns, 6) + "ms";
  // 3661500000000 ns is 61 minutes and 1.5 s, written "1h1m1.5s".
  const uint64_t minutes = ns / 60000000000;
  const std::string seconds = Decimal(ns % 60000000000, 9) + "s";
  if (minutes == 0) return sign + seconds;
  if (minutes < 60) return sign + std::to_string(minutes) + "m" + seconds;
  return sign + std::to_string(minutes / 60) + "h" +
         std::to_string(minutes % 60) + "m" + seconds;
}

}  // namespace invoker
