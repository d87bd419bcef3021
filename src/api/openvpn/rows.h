// The client list of a status-file text, row by row.
#ifndef TARN_API_OPENVPN_ROWS_H_
#define TARN_API_OPENVPN_ROWS_H_

#include <string_view>

#include "absl/functional/function_ref.h"

namespace openvpn {

// The fields of one client-list row that matter, as views into the text.
struct Row {
  std::string_view name;      // field 0: common name
  std::string_view received;  // field 2: bytes received from the client
  std::string_view sent;      // field 3: bytes sent to the client
  std::string_view since;     // field 4: connected since
};

// Calls `row` for every row of every client list in `text`, in text order.
// A client list is the lines after a line beginning with "Common Name" (the
// header itself is no row) up to a line beginning with "ROUTING TABLE" or
// the end of the text. Inside a list every line is a row, one beginning
// with "Common Name" too; after a list has ended, a further "Common Name"
// line opens another.
// Lines end with a line feed; a last line without one is still a line.
// Fields are split at every comma, with no quoting; a row of fewer than five
// fields (an empty line, a row cut short) is skipped. Allocates nothing.
void ForEachRow(std::string_view text, absl::FunctionRef<void(const Row&)> row);

}  // namespace openvpn

#endif  // TARN_API_OPENVPN_ROWS_H_
