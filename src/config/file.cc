/*
 * Reads a whole file into memory through plain system calls, and turns the errno of a failed call
 * into a status that names the operation and the path.
 */
#include "config/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "absl/strings/str_cat.h"

namespace config {
namespace {

// Configuration files and certificate bundles are kilobytes.
constexpr size_t kMaxFileSize = size_t{4} << 20;

}  // namespace

absl::Status SystemError(std::string_view op, const std::string& path,
                         int error) {
  std::string text = std::generic_category().message(error);
  // Only an ASCII capital is lowered, so "Permission denied" continues the message as "permission
  // denied".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] += 'a' - 'A';
  return absl::InvalidArgumentError(std::string(op) + " " + path + ": " + text);
}

absl::StatusOr<std::optional<std::string>> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return SystemError("open", path, errno);
  }
  std::string text;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any data arrives; that is retried, not reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so it is saved first.
      int error = errno;
      close(fd);
      return SystemError("read", path, error);
    }
    if (n == 0) break;
    text.append(buf, n);
    // Checked after each chunk, so text never passes the limit by more than one 64 KiB buffer.
    if (text.size() > kMaxFileSize) {
      close(fd);
      return absl::InvalidArgumentError(absl::StrCat(
          "read ", path, ": file is larger than ", kMaxFileSize, " bytes"));
    }
  }
  close(fd);
  return text;
}

}  // namespace config
