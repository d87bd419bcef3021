// The client list of a status-file text, row by row, in any of the three
// versions the server writes.
//
// Version 1 ("status-version 1", the default): sections with titles, the
// client list under a "Common Name,..." header. Versions 2 and 3: every
// line starts with its kind ("TITLE", "TIME", "HEADER", "CLIENT_LIST",
// "ROUTING_TABLE", "GLOBAL_STATS", "END"); version 2 separates fields with
// commas, version 3 with tabs. Neither version quotes its fields.
#ifndef TARN_API_OPENVPN_ROWS_H_
#define TARN_API_OPENVPN_ROWS_H_

#include <string_view>

#include "absl/functional/function_ref.h"
#include "absl/status/statusor.h"

namespace openvpn {

enum class Format { kVersion1, kVersion2, kVersion3 };

// The fields of one client-list row that matter, as views into the text.
struct Row {
  std::string_view name;      // common name
  std::string_view received;  // bytes received from the client
  std::string_view sent;      // bytes sent to the client
  std::string_view since;     // connected since, local time text
  // Connected since as a Unix time (versions 2 and 3); empty in version 1.
  std::string_view since_unix;
};

// Tells the version from the text: a first line starting with "TITLE" and a
// comma is version 2, with a tab version 3; an empty text, a first line
// starting with "OpenVPN CLIENT LIST" or any line starting with
// "Common Name" is version 1. Anything else is an InvalidArgument error
// "status file in no known format".
absl::StatusOr<Format> DetectFormat(std::string_view text);

// Calls `row` for every client-list row of `text`, in text order.
//
// Version 1: a client list is the lines after a line beginning with
// "Common Name" (the header itself is no row) up to a line beginning with
// "ROUTING TABLE" or the end of the text. Inside a list every line is a
// row, one beginning with "Common Name" too; after a list has ended, a
// further "Common Name" line opens another. Fields are split at every
// comma; fields 0, 2, 3 and 4 are read, and a row of fewer than five fields
// (an empty line, a row cut short) is skipped.
//
// Versions 2 and 3: the rows are the "CLIENT_LIST" lines of the first run
// of them; a line of any other kind after a row ends the list, and later
// "CLIENT_LIST" lines (only the tail of an earlier version of the file,
// left by a torn read, can hold them) are not read. The columns are found
// by name in the "HEADER,CLIENT_LIST" line before the rows ("Common Name",
// "Bytes Received", "Bytes Sent", "Connected Since", "Connected Since
// (time_t)"); without such a header, the positions OpenVPN 2.6 writes are
// used. A row that lacks one of the columns is skipped.
//
// Lines end with a line feed; a last line without one is still a line.
// Allocates nothing.
void ForEachRow(std::string_view text, Format format,
                absl::FunctionRef<void(const Row&)> row);

}  // namespace openvpn

#endif  // TARN_API_OPENVPN_ROWS_H_
