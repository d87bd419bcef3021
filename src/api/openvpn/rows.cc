#include "api/openvpn/rows.h"

namespace openvpn {
namespace {

constexpr std::string_view kListHeader = "Common Name";
constexpr std::string_view kListEnd = "ROUTING TABLE";

// Splits a line at its commas into a row; false when it has fewer than
// five fields. Fields past the fifth are not looked at.
bool SplitRow(std::string_view line, Row* row) {
  std::string_view fields[5];
  size_t start = 0;
  for (std::string_view& field : fields) {
    if (start > line.size()) return false;
    size_t end = line.find(',', start);
    if (end == std::string_view::npos) end = line.size();
    field = line.substr(start, end - start);
    start = end + 1;
  }
  *row = Row{fields[0], fields[2], fields[3], fields[4]};
  return true;
}

}  // namespace

void ForEachRow(std::string_view text,
                absl::FunctionRef<void(const Row&)> row) {
  bool in_list = false;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!in_list) {
      in_list = line.starts_with(kListHeader);
      continue;
    }
    if (line.starts_with(kListEnd)) {
      in_list = false;
      continue;
    }
    Row parsed;
    if (SplitRow(line, &parsed)) row(parsed);
  }
}

}  // namespace openvpn
