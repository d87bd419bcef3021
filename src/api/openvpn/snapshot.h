// One consistent copy of a file that its writer rewrites in place.
//
// The OpenVPN server rewrites its status file in place (seek to 0, one write
// per line, truncate), never by rename, so a plain read that races a rewrite
// can see the new beginning followed by the tail of the previous version.
// ReadSnapshot reads the file twice and keeps the text only when both passes
// agree and its size and modification time did not move in between.
//
// Two equal passes alone are not enough: a writer descheduled in the middle
// of a rewrite leaves the torn state standing still, and both passes then
// agree on it. So the file must also have been still for a settling time
// before the first pass; a rewrite takes the server microseconds, so only a
// writer stalled mid-rewrite for longer than that gets through.
#ifndef TARN_API_OPENVPN_SNAPSHOT_H_
#define TARN_API_OPENVPN_SNAPSHOT_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "absl/status/statusor.h"

namespace openvpn {

// The largest status file read: far above the few megabytes that 100,000
// sessions take, far below what would strain the node's memory.
inline constexpr size_t kMaxStatusSize = size_t{64} << 20;

struct SnapshotOptions {
  // Attempts in all before giving up on a file that keeps changing.
  int tries = 5;
  // Wait after two passes that disagreed, so a rewrite under way can finish.
  std::chrono::microseconds pause = std::chrono::milliseconds(2);
  // How long the file must have gone unmodified before it is read; a younger
  // file is waited for. A modification time in the future (the clock was set
  // back) counts as settled.
  std::chrono::microseconds settle = std::chrono::milliseconds(50);
  // Files larger than this are refused.
  size_t max_size = kMaxStatusSize;
  // Tests only: runs between the two passes of every attempt.
  std::function<void()> between_passes;
};

// Reads the whole file at `path` through a 4096-byte buffer, twice per
// attempt. Only a regular file (or a link to one) is read, and it is opened
// without blocking, so whatever stands at the path never holds the caller
// up. Returns its text, or at once:
// - the open or read error ("open PATH: ..." / "read PATH: ...") for a
//   missing file, no permission or an I/O error;
// - "read PATH: is a directory" for a directory, and "read PATH: not a
//   regular file (KIND)" for a FIFO, a device or a socket, unopened where
//   the kind shows before opening;
// - "read PATH: larger than the bound of N bytes" for a file over
//   options.max_size (checked before reading and while reading);
// - an Unavailable error "status file changed while being read" when no
//   attempt found the file settled and saw the same content twice.
// Lines may be of any length. Thread-safe; keeps no state.
absl::StatusOr<std::string> ReadSnapshot(const std::string& path,
                                         const SnapshotOptions& options = {});

}  // namespace openvpn

#endif  // TARN_API_OPENVPN_SNAPSHOT_H_
