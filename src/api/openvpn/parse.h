// Parsers for the fields of a status-file row.
//
// Both are pure functions of their text, total (every input gives a value,
// never an error) and safe to call from any thread.
#ifndef TARN_API_OPENVPN_PARSE_H_
#define TARN_API_OPENVPN_PARSE_H_

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace openvpn {

// An instant as whole seconds and nanoseconds since 0001-01-01 00:00:00 UTC
// (proleptic Gregorian calendar). Year 1 itself is the zero value.
struct Instant {
  int64_t seconds = 0;
  int32_t nanos = 0;

  friend auto operator<=>(const Instant&, const Instant&) = default;
};

// The instant that every unreadable connected-since text maps to:
// January 1 of year 1, 00:00:00 UTC. Such rows share one session key.
inline constexpr Instant kUnreadableSince{};

// Reads "YYYY-MM-DD H:MM:SS" or "YYYY-MM-DD HH:MM:SS", optionally followed
// by a fraction of a second ("." or "," and one or more digits; digits past
// the ninth are dropped), as UTC. Anything else, an impossible date or time
// (month 13, Feb 30, hour 24, second 60) or trailing text of any kind (a
// carriage return included) gives kUnreadableSince.
Instant ParseConnectedSince(std::string_view text);

// Reads a Unix time: one to eighteen decimal digits, nothing else. Anything
// else gives nullopt.
std::optional<Instant> ParseUnixTime(std::string_view text);

// Reads a decimal integer with an optional leading "+" or "-". A number
// beyond the 64-bit range saturates at that end of the range; anything that
// is not such a number (empty text, a lone sign, spaces, "12abc") gives 0.
int64_t ParseCounter(std::string_view text);

}  // namespace openvpn

#endif  // TARN_API_OPENVPN_PARSE_H_
