#include "api/openvpn/rows.h"

#include <array>
#include <cstddef>

#include "absl/status/status.h"

namespace openvpn {
namespace {

constexpr std::string_view kTitle = "OpenVPN CLIENT LIST";
constexpr std::string_view kListHeader = "Common Name";
constexpr std::string_view kListEnd = "ROUTING TABLE";
constexpr std::string_view kTaggedTitle = "TITLE";
constexpr std::string_view kTaggedHeader = "HEADER";
constexpr std::string_view kTaggedRow = "CLIENT_LIST";

// Takes the text's first line off *text; a last line lacks its line feed.
std::string_view NextLine(std::string_view* text) {
  const size_t end = text->find('\n');
  const std::string_view line = text->substr(0, end);
  text->remove_prefix(end == std::string_view::npos ? text->size() : end + 1);
  return line;
}

// Takes the line's first field off *line; false when none is left.
bool NextField(std::string_view* line, char separator, std::string_view* field,
               bool* more) {
  if (!*more) return false;
  const size_t end = line->find(separator);
  *field = line->substr(0, end);
  *more = end != std::string_view::npos;
  line->remove_prefix(*more ? end + 1 : line->size());
  return true;
}

// Where each field of a row stands, counted from 0 at the common name.
enum Column { kName, kReceived, kSent, kSince, kSinceUnix, kColumns };
using Columns = std::array<size_t, kColumns>;

// Version 1: "Common Name,Real Address,Bytes Received,Bytes Sent,
// Connected Since". There is no Unix time; its position is never reached.
constexpr Columns kVersion1Columns = {0, 2, 3, 4, SIZE_MAX};
// Versions 2 and 3 as OpenVPN 2.6 writes them: "Common Name,Real Address,
// Virtual Address,Virtual IPv6 Address,Bytes Received,Bytes Sent,Connected
// Since,Connected Since (time_t),Username,Client ID,Peer ID,...".
constexpr Columns kTaggedColumns = {0, 4, 5, 6, 7};

// Reads the wanted columns of a row; false when one is missing (the Unix
// time may be).
bool SplitRow(std::string_view line, char separator, const Columns& columns,
              Row* row) {
  std::array<std::string_view*, kColumns> out = {
      &row->name, &row->received, &row->sent, &row->since, &row->since_unix};
  std::array<bool, kColumns> found{};
  std::string_view field;
  bool more = true;
  for (size_t i = 0; NextField(&line, separator, &field, &more); ++i) {
    for (size_t c = 0; c < kColumns; ++c) {
      if (columns[c] == i) *out[c] = field, found[c] = true;
    }
  }
  return found[kName] && found[kReceived] && found[kSent] && found[kSince];
}

// The columns named in a "HEADER,CLIENT_LIST,..." line (its kind and the
// listed kind taken off); a column it does not name keeps its position.
Columns HeaderColumns(std::string_view line, char separator) {
  static constexpr std::array<std::string_view, kColumns> kNames = {
      "Common Name", "Bytes Received", "Bytes Sent", "Connected Since",
      "Connected Since (time_t)"};
  Columns columns = kTaggedColumns;
  std::string_view field;
  bool more = true;
  for (size_t i = 0; NextField(&line, separator, &field, &more); ++i) {
    for (size_t c = 0; c < kColumns; ++c) {
      if (field == kNames[c]) columns[c] = i;
    }
  }
  return columns;
}

void ForEachVersion1Row(std::string_view text,
                        absl::FunctionRef<void(const Row&)> row) {
  bool in_list = false;
  while (!text.empty()) {
    const std::string_view line = NextLine(&text);
    if (!in_list) {
      in_list = line.starts_with(kListHeader);
      continue;
    }
    if (line.starts_with(kListEnd)) {
      in_list = false;
      continue;
    }
    Row parsed;
    if (SplitRow(line, ',', kVersion1Columns, &parsed)) row(parsed);
  }
}

void ForEachTaggedRow(std::string_view text, char separator,
                      absl::FunctionRef<void(const Row&)> row) {
  enum { kBefore, kInList, kAfter } where = kBefore;
  Columns columns = kTaggedColumns;
  while (!text.empty() && where != kAfter) {
    std::string_view line = NextLine(&text);
    std::string_view kind;
    bool more = true;
    NextField(&line, separator, &kind, &more);
    if (kind == kTaggedRow) {
      where = kInList;
      Row parsed;
      if (more && SplitRow(line, separator, columns, &parsed)) row(parsed);
      continue;
    }
    if (where == kInList) {
      where = kAfter;
      continue;
    }
    std::string_view listed;
    if (kind == kTaggedHeader && NextField(&line, separator, &listed, &more) &&
        listed == kTaggedRow) {
      columns = HeaderColumns(line, separator);
    }
  }
}

}  // namespace

absl::StatusOr<Format> DetectFormat(std::string_view text) {
  if (text.empty()) return Format::kVersion1;
  std::string_view rest = text;
  const std::string_view first = NextLine(&rest);
  if (first.starts_with(kTaggedTitle) && first.size() > kTaggedTitle.size()) {
    const char separator = first[kTaggedTitle.size()];
    if (separator == ',') return Format::kVersion2;
    if (separator == '\t') return Format::kVersion3;
  }
  if (first.starts_with(kTitle)) return Format::kVersion1;
  for (rest = text; !rest.empty();) {
    if (NextLine(&rest).starts_with(kListHeader)) return Format::kVersion1;
  }
  return absl::InvalidArgumentError("status file in no known format");
}

void ForEachRow(std::string_view text, Format format,
                absl::FunctionRef<void(const Row&)> row) {
  switch (format) {
    case Format::kVersion1:
      return ForEachVersion1Row(text, row);
    case Format::kVersion2:
      return ForEachTaggedRow(text, ',', row);
    case Format::kVersion3:
      return ForEachTaggedRow(text, '\t', row);
  }
}

}  // namespace openvpn
