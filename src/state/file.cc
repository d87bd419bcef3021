/*
 * Saves a State as one encoded file and loads it again. Save encodes the state, writes and syncs a
 * temporary file beside the target, renames it over the target and then syncs the folder; that
 * order keeps the old file whole until the new one is complete on disk. Load reads the file within
 * a size bound and hands the bytes to Decode. Errors from system calls carry the step and the
 * path.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "absl/strings/str_cat.h"
#include "state/state.h"

namespace state {
namespace {

// For step "open", path "/a/b" and ENOENT the message reads "open /a/b: no such file or
// directory".
absl::Status ErrnoError(std::string_view step, std::string_view path,
                        int error) {
  std::string reason = std::strerror(error);
  if (!reason.empty()) reason[0] = std::tolower(reason[0]);
  return absl::Status(
      absl::ErrnoToStatusCode(error),
      std::string(step) + " " + std::string(path) + ": " + reason);
}

// Closes the descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; close errors matter for a file just written.
  int Close() {
    const int result = close(fd_);
    // Cleared even when close fails, so the destructor cannot close the same number again after it
    // has been given to another file.
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

absl::Status WriteAll(int fd, std::string_view bytes, std::string_view path) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("write", path, errno);
    // A write may take only part: with 10 bytes left and 4 taken, the loop goes on with the last
    // 6.
    bytes.remove_prefix(n);
  }
  return absl::OkStatus();
}

absl::Status WriteTemp(const std::string& temp, std::string_view bytes) {
  Fd fd(open(temp.c_str(),
             O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return ErrnoError("open", temp, errno);
  // A file left by an earlier run keeps its mode through O_CREAT.
  if (fchmod(fd.get(), 0600) != 0) return ErrnoError("chmod", temp, errno);
  if (absl::Status s = WriteAll(fd.get(), bytes, temp); !s.ok()) return s;
  // Must come before the rename in Save, or a power cut could leave the final name on a file whose
  // data never reached the disk.
  if (fsync(fd.get()) != 0) return ErrnoError("fsync", temp, errno);
  if (fd.Close() != 0) return ErrnoError("close", temp, errno);
  return absl::OkStatus();
}


absl::StatusOr<std::string> ReadAll(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer; the file type is then checked
  // on the open descriptor, so it is the same file that is read.
  Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return absl::NotFoundError("no state file " + path);
    return ErrnoError("open", path, errno);
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return ErrnoError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) {
    return absl::FailedPreconditionError(
        absl::StrCat("read ", path, ": not a regular file"));
  }
  // Checked before the buffer is allocated, as the size on disk decides how much memory is taken.
  if (static_cast<uint64_t>(st.st_size) > kMaxFileSize) {
    return absl::FailedPreconditionError(absl::StrCat(
        "read ", path, ": larger than the bound of ", kMaxFileSize, " bytes"));
  }
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = pread(fd.get(), bytes.data() + done, bytes.size() - done,
                            static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("read", path, errno);
    if (n == 0) break;  // shrank meanwhile: Decode finds it truncated
    done += n;
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace

absl::Status SyncFolder(const std::string& path) {
  // A rename is durable only once the folder is synced. "state" gives ".", "/state" gives "/" and
  // "/var/state" gives "/var".
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  Fd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return ErrnoError("open", folder, errno);
  if (fsync(fd.get()) != 0) return ErrnoError("fsync", folder, errno);
  return absl::OkStatus();
}

absl::Status Save(const std::string& path, const State& state) {
  const std::string temp = path + ".tmp";
  absl::Status written = WriteTemp(temp, Encode(state));
  if (written.ok() && rename(temp.c_str(), path.c_str()) != 0) {
    written = ErrnoError("rename", temp, errno);
  }
  if (!written.ok()) {
    unlink(temp.c_str());
    return written;
  }
  // An error from here comes after the rename: the new file is already at the path, though perhaps
  // not durably.
  return SyncFolder(path);
}

absl::StatusOr<State> Load(const std::string& path) {
  absl::StatusOr<std::string> bytes = ReadAll(path);
  if (!bytes.ok()) return bytes.status();
  absl::StatusOr<State> state = Decode(*bytes);
  if (!state.ok()) {
    return absl::Status(
        state.status().code(),
        absl::StrCat("state file ", path, ": ", state.status().message()));
  }
  return state;
}

}  // namespace state
