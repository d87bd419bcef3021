#include "api/openvpn/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>

#include "absl/status/status.h"

namespace openvpn {
namespace {

constexpr size_t kBufferSize = 4096;

absl::Status ErrnoError(std::string_view op, const std::string& path,
                        int error) {
  std::string reason = std::strerror(error);
  if (!reason.empty()) reason[0] = std::tolower(reason[0]);
  return absl::Status(absl::ErrnoToStatusCode(error),
                      std::string(op) + " " + path + ": " + reason);
}

// Closes the descriptor on every way out.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() {
    if (fd_ >= 0) close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Reads up to kBufferSize bytes at `offset`; retries interrupted reads.
ssize_t ReadAt(int fd, char* buffer, off_t offset) {
  ssize_t n;
  do {
    n = pread(fd, buffer, kBufferSize, offset);
  } while (n < 0 && errno == EINTR);
  return n;
}

absl::Status TooLarge(const std::string& path, size_t bound) {
  return absl::FailedPreconditionError("read " + path +
                                       ": larger than the bound of " +
                                       std::to_string(bound) + " bytes");
}

// Refuses anything but a regular file of at most `bound` bytes.
absl::Status CheckKind(const struct stat& st, const std::string& path,
                       size_t bound) {
  if (S_ISDIR(st.st_mode)) return ErrnoError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) {
    const char* kind = S_ISFIFO(st.st_mode)   ? "FIFO"
                       : S_ISCHR(st.st_mode)  ? "character device"
                       : S_ISBLK(st.st_mode)  ? "block device"
                       : S_ISSOCK(st.st_mode) ? "socket"
                                              : "unknown kind";
    return absl::FailedPreconditionError("read " + path +
                                         ": not a regular file (" + kind + ")");
  }
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > bound) {
    return TooLarge(path, bound);
  }
  return absl::OkStatus();
}

// First pass: the whole file into *text, at most `bound` bytes.
absl::Status ReadAll(int fd, const std::string& path, size_t size_hint,
                     size_t bound, std::string* text) {
  char buffer[kBufferSize];
  text->clear();
  text->reserve(std::min(size_hint, bound));
  for (;;) {
    const ssize_t n = ReadAt(fd, buffer, text->size());
    if (n < 0) return ErrnoError("read", path, errno);
    if (n == 0) return absl::OkStatus();
    if (text->size() + n > bound) return TooLarge(path, bound);
    text->append(buffer, n);
  }
}

// Second pass: whether the file still holds exactly `text`.
absl::StatusOr<bool> Matches(int fd, const std::string& path,
                             std::string_view text) {
  char buffer[kBufferSize];
  size_t offset = 0;
  for (;;) {
    const ssize_t n = ReadAt(fd, buffer, offset);
    if (n < 0) return ErrnoError("read", path, errno);
    if (n == 0) return offset == text.size();
    if (text.substr(offset, n) != std::string_view(buffer, n)) return false;
    offset += n;
  }
}

// What the file's metadata says about its version. Only a regular file's
// size and time are trusted; other kinds of file get the content check.
struct Version {
  bool regular;
  off_t size;
  timespec mtime;
};

absl::StatusOr<Version> Stat(int fd, const std::string& path) {
  struct stat st;
  if (fstat(fd, &st) != 0) return ErrnoError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Version{false, 0, {}};
  return Version{true, st.st_size, st.st_mtim};
}

bool operator==(const Version& a, const Version& b) {
  return a.regular == b.regular && a.size == b.size &&
         a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}

// How long ago a regular file was last modified; nullopt when unknown or
// in the future.
std::optional<std::chrono::nanoseconds> Age(const Version& version) {
  timespec now;
  if (!version.regular || clock_gettime(CLOCK_REALTIME, &now) != 0) {
    return std::nullopt;
  }
  const auto age =
      std::chrono::seconds(now.tv_sec - version.mtime.tv_sec) +
      std::chrono::nanoseconds(now.tv_nsec - version.mtime.tv_nsec);
  if (age < std::chrono::nanoseconds::zero()) return std::nullopt;
  return age;
}

// How long to wait before another attempt; none when the attempt succeeded.
using Retry = std::optional<std::chrono::microseconds>;

// One attempt: on success *text holds a consistent snapshot.
absl::StatusOr<Retry> ReadOnce(int fd, const std::string& path,
                               const SnapshotOptions& options,
                               std::string* text) {
  using std::chrono::microseconds;
  const absl::StatusOr<Version> before = Stat(fd, path);
  if (!before.ok()) return before.status();
  if (const auto age = Age(*before); age && *age < options.settle) {
    return std::chrono::ceil<microseconds>(options.settle - *age);
  }
  absl::Status read = ReadAll(fd, path, before->size, options.max_size, text);
  if (!read.ok()) return read;
  if (options.between_passes) options.between_passes();
  const absl::StatusOr<bool> same = Matches(fd, path, *text);
  if (!same.ok()) return same.status();
  const absl::StatusOr<Version> after = Stat(fd, path);
  if (!after.ok()) return after.status();
  const bool consistent =
      *same && *before == *after &&
      (!after->regular || static_cast<size_t>(after->size) == text->size());
  return consistent ? Retry() : Retry(options.pause);
}

}  // namespace

absl::StatusOr<std::string> ReadSnapshot(const std::string& path,
                                         const SnapshotOptions& options) {
  // Look before opening: opening a device can have effects of its own.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return ErrnoError("open", path, errno);
  if (absl::Status kind = CheckKind(st, path, options.max_size); !kind.ok()) {
    return kind;
  }
  // Whatever the path names by now, opening it does not wait (a FIFO
  // without a writer) and its kind is checked again on the descriptor.
  const File file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.fd() < 0) return ErrnoError("open", path, errno);
  if (fstat(file.fd(), &st) != 0) return ErrnoError("stat", path, errno);
  if (absl::Status kind = CheckKind(st, path, options.max_size); !kind.ok()) {
    return kind;
  }
  std::string text;
  for (int attempt = 1;; ++attempt) {
    const absl::StatusOr<Retry> retry =
        ReadOnce(file.fd(), path, options, &text);
    if (!retry.ok()) return retry.status();
    if (!retry->has_value()) return text;
    if (attempt >= options.tries) break;
    std::this_thread::sleep_for(**retry);
  }
  return absl::UnavailableError("status file changed while being read");
}

}  // namespace openvpn
