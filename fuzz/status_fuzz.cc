// The OpenVPN status file: rows are views of the text split as documented,
// connected-since texts read exactly as a plain reference reads them, and
// accounting a text twice keeps the session store to the rows it shows
// (those of authenticated clients).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "api/openvpn/parse.h"
#include "api/openvpn/rows.h"
#include "api/openvpn/stats.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view input) {
  // The precision bounds the print because a view has no terminating zero; a zero byte inside the
  // input still ends the printed text early.
  std::fprintf(stderr, "%s: \"%.*s\"\n", what, static_cast<int>(input.size()),
               input.data());
  std::abort();
}

// An empty view passes wherever it points, so a field left at its default counts as inside.
bool Within(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() &&
          part.data() + part.size() <= whole.data() + whole.size());
}

// Days from 0001-01-01 to y-m-d in the proleptic Gregorian calendar.
int64_t DaysFromYearOne(int64_t y, int64_t m, int64_t d) {
  // The divisions count the leap days of the years before y. For 2000-03-01 they give 729635 + 499
  // - 19 + 4 = 730119; the line below adds 59 + 1 + 0, making 730179.
  int64_t days = 365 * (y - 1) + (y - 1) / 4 - (y - 1) / 100 + (y - 1) / 400;
  static const int kBefore[] = {0,   31,  59,  90,  120, 151,
                                181, 212, 243, 273, 304, 334};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return days + kBefore[m - 1] + (leap && m > 2) + d - 1;
}

int DaysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month indexes the table unchecked, so callers must have tested 1 to 12 first.
  return kDays[m - 1] + (m == 2 && leap);
}

// Reads `count` digits at text[*at]; nullopt when they are not all digits.
std::optional<int> Digits(std::string_view text, size_t* at, size_t count) {
  // On failure *at stays where it was; it moves only once the whole group has been read.
  if (*at + count > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = 0; i < count; ++i) {
    char c = text[*at + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  *at += count;
  return value;
}

bool Expect(std::string_view text, size_t* at, char c) {
  if (*at >= text.size() || text[*at] != c) return false;
  ++*at;
  return true;
}

// The documented reading, written plainly; nullopt for unreadable text.
std::optional<openvpn::Instant> ReferenceSince(std::string_view t) {
  size_t at = 0;
  auto y = Digits(t, &at, 4);
  if (!y || !Expect(t, &at, '-')) return std::nullopt;
  auto mo = Digits(t, &at, 2);
  if (!mo || !Expect(t, &at, '-')) return std::nullopt;
  auto d = Digits(t, &at, 2);
  if (!d || !Expect(t, &at, ' ')) return std::nullopt;
  // The hour may have one digit or two, so its width is taken from the distance to the next colon:
  // 1 in "9:05:00", 2 in "09:05:00".
  size_t colon = t.find(':', at);
  if (colon == t.npos || (colon - at != 1 && colon - at != 2)) {
    return std::nullopt;
  }
  auto h = Digits(t, &at, colon - at);
  if (!h || !Expect(t, &at, ':')) return std::nullopt;
  auto mi = Digits(t, &at, 2);
  if (!mi || !Expect(t, &at, ':')) return std::nullopt;
  auto s = Digits(t, &at, 2);
  if (!s) return std::nullopt;
  int64_t nanos = 0;
  if (at < t.size() && (t[at] == '.' || t[at] == ',')) {
    ++at;
    size_t first = at;
    // The first decimal is worth 100000000 ns, so ".25" gives 200000000 + 50000000. After nine
    // digits the scale is 0: further digits are still consumed but add nothing, which truncates
    // and keeps nanos below one second.
    int64_t scale = 100000000;
    for (; at < t.size() && t[at] >= '0' && t[at] <= '9'; ++at) {
      nanos += (t[at] - '0') * scale;
      scale /= 10;
    }
    if (at == first) return std::nullopt;
  }
  if (at != t.size()) return std::nullopt;
  // The order matters: the month is tested before DaysInMonth uses it as an index.
  if (*y < 1 || *mo < 1 || *mo > 12 || *d < 1 || *d > DaysInMonth(*y, *mo) ||
      *h > 23 || *mi > 59 || *s > 59) {
    return std::nullopt;
  }
  int64_t seconds =
      DaysFromYearOne(*y, *mo, *d) * 86400 + *h * 3600 + *mi * 60 + *s;
  return openvpn::Instant{seconds, static_cast<int32_t>(nanos)};
}

void CheckSince(std::string_view text) {
  openvpn::Instant got = openvpn::ParseConnectedSince(text);
  if (got.nanos < 0 || got.nanos >= 1000000000)
    Fail("nanos out of range", text);
  std::optional<openvpn::Instant> want = ReferenceSince(text);
  // Year 0 is a matter of taste; leave it out.
  if (!want && text.starts_with("0000-")) return;
  // Text the reference refuses must give exactly kUnreadableSince, not just some odd instant.
  if (got != want.value_or(openvpn::kUnreadableSince)) {
    Fail("connected-since differs from the reference", text);
  }
}

void CheckRow(const openvpn::Row& row, std::string_view text,
              openvpn::Format format) {
  const char separator = format == openvpn::Format::kVersion3 ? '\t' : ',';
  for (std::string_view field :
       {row.name, row.received, row.sent, row.since, row.since_unix}) {
    if (!field.empty() && !Within(field, text)) {
      Fail("field outside the text", field);
    }
    if (field.find('\n') != field.npos || field.find(separator) != field.npos) {
      Fail("field holds a separator", field);
    }
  }
  // Runs on empty fields too, which the reference refuses.
  CheckSince(row.since);
  (void)openvpn::ParseCounter(row.received);
  (void)openvpn::ParseCounter(row.sent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Holds copies of the names, and std::less<> allows lookups without building a string.
  std::set<std::string, std::less<>> names;
  // A set, since rows with the same name and the same start are one session: two such rows must
  // leave the store with size 1.
  std::set<std::pair<std::string, openvpn::Instant>> sessions;
  size_t unauthenticated = 0;
  const absl::StatusOr<openvpn::Format> format = openvpn::DetectFormat(text);
  if (format.ok()) {
    openvpn::ForEachRow(text, *format, [&](const openvpn::Row& row) {
      CheckRow(row, text, *format);
      // A client not yet authenticated is no user's: the store counts such
      // rows apart and keeps no session of them.
      if (row.name == "UNDEF") {
        // Counted per row, so repeated rows add up here, unlike sessions.
        ++unauthenticated;
        return;
      }
      names.emplace(row.name);
      // The Unix time identifies the session when it can be read; the connected-since text serves
      // only as the fallback.
      sessions.emplace(row.name,
                       openvpn::ParseUnixTime(row.since_unix)
                           .value_or(openvpn::ParseConnectedSince(row.since)));
    });
  }
  // The whole input is also tried as a time, so that parser is reached without a valid table
  // around it.
  CheckSince(text);

  openvpn::stats store;
  // Both readings use one store, so the second must find the same sessions again and add none.
  for (int reading = 0; reading < 2; ++reading) {
    absl::StatusOr<openvpn::Usage> usage = store.Account(text);
    if (usage.ok() != format.ok()) Fail("format and reading disagree", text);
    if (!usage.ok()) {
      // The store began empty and the same text is refused both times, so its size must still be
      // 0.
      if (store.Size() != 0) Fail("a refused text changed the store", text);
      continue;
    }
    // Checked one way only: a name shown in the text may be absent from the usage.
    for (const auto& [name, traffic] : *usage) {
      if (!names.contains(name)) Fail("traffic for a name not shown", name);
    }
    if (store.Size() != sessions.size()) {
      Fail("store does not hold exactly the sessions shown", text);
    }
    // The count is that of the latest reading, not a running total: two UNDEF rows give 2 after
    // both readings, never 4.
    if (store.Unauthenticated() != unauthenticated) {
      Fail("unauthenticated rows miscounted", text);
    }
  }
  return 0;
}
