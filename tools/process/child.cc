/*
 * Starts a program with posix_spawnp and follows it until it is reaped. When output is captured, a
 * drain thread moves both pipes into strings and records where lines end, then wakes the waiters.
 * The waits rescan that text under the same mutex until they match, time out or see the output
 * end. That mutex also guards the reaping state, so a signal cannot go to a pid that has been
 * given back to the system. Output and exit are separate events: the process can be reaped while
 * its last bytes are still in the pipes.
 */
#include "process/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "process/environment.h"
#include "process/proc.h"

extern char** environ;

namespace process {
namespace {

using Clock = std::chrono::steady_clock;

// The wait status of a child that could not start: exit 127, as a shell
// answers for a program it cannot run.
constexpr int kNotStarted = 127 << 8;

// An empty `parts` matches every line.
bool Contains(const std::string& line, const std::vector<std::string>& parts) {
  for (const std::string& part : parts) {
    if (line.find(part) == std::string::npos) return false;
  }
  return true;
}

// Negative descriptors are skipped, so callers can pass ones that were never opened.
void CloseAll(std::initializer_list<int> fds) {
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

absl::Status Failed(const std::string& what, int error) {
  return absl::InternalError(what + ": " + std::strerror(error));
}

}  // namespace

Child::Child(const std::string& program, const std::vector<std::string>& args,
             Options options) {
  status_ = Spawn(program, args, options);
  if (!status_.ok()) {
    // With pid_ at -1, reaped_ must be true: kill(-1, ...) would signal every process this one may
    // signal. ended_ is still true here, so output waits fail at once and Wait answers 127.
    pid_ = -1;
    reaped_ = true;
    wait_status_ = kNotStarted;
    err_ = std::string(status_.message());
  }
}

Child::~Child() {
  if (!Reaped()) {
    std::lock_guard lock(mu_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &wait_status_, 0);
    reaped_ = true;
  }
  // The drain uses this object's members, so it has to finish before they are destroyed. It
  // finishes once both pipes have reached their end.
  if (drain_.joinable()) drain_.join();
}

absl::Status Child::Spawn(const std::string& program,
                          const std::vector<std::string>& args,
                          const Options& options) {
  const bool capture = options.output_file.empty();
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  int file = -1;
  if (capture) {
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      // Saved first because close may overwrite errno. If only the second pipe2 failed, the err
      // pair is still -1 and is skipped.
      const int error = errno;
      CloseAll({out[0], out[1], err[0], err[1]});
      return Failed("pipe", error);
    }
  } else {
    const int how = options.truncate_output ? O_TRUNC : O_APPEND;
    file = ::open(options.output_file.c_str(),
                  O_WRONLY | O_CREAT | O_CLOEXEC | how, options.output_mode);
    if (file < 0) return Failed("open " + options.output_file, errno);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_from_null) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                     O_RDONLY, 0);
  }
  // dup2 clears close-on-exec on the copy, so the child keeps descriptors 1 and 2 while the
  // O_CLOEXEC originals vanish at exec.
  posix_spawn_file_actions_adddup2(&actions, capture ? out[1] : file,
                                   STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, capture ? err[1] : file,
                                   STDERR_FILENO);
  // These pointers lead into `program` and `args`, which outlive the spawn call.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<char*> env;
  if (!options.env.empty()) env = Environment(options.env);
  const int rc =
      posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv.data(),
                   options.env.empty() ? environ : env.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its copies of the write ends: while it held one, the drain would never
  // see the end of the pipe.
  CloseAll({out[1], err[1], file});
  // posix_spawnp returns the error number itself rather than setting errno.
  if (rc != 0) {
    CloseAll({out[0], err[0]});
    return Failed("spawn " + program, rc);
  }
  if (capture) {
    // Cleared before the thread exists; otherwise a wait could take the output for finished, or
    // this write could undo the drain's own `true`.
    ended_ = false;
    drain_ = std::thread([this, o = out[0], e = err[0]] { Drain(o, e); });
  }
  return absl::OkStatus();
}

// Owns both read ends and closes each at its end or on a read error. Reading happens without the
// mutex, so waiters are held up only while a chunk is appended.
void Child::Drain(int out_fd, int err_fd) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // poll ignores negative descriptors, so a closed pipe drops out of the set. A hang-up also
      // sets revents, and the read then returns 0 once the pipe is empty.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      std::lock_guard lock(mu_);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
      } else {
        Append(i, buf, static_cast<size_t>(n));
      }
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  ended_ = true;
  changed_.notify_all();
}

void Child::Append(int fd_index, const char* data, size_t size) {
  if (fd_index == 1) {
    err_.append(data, size);
    return;
  }
  const size_t from = out_.size();
  out_.append(data, size);
  // Only the new bytes are searched. With "ab" stored and "c\nd\n" arriving, the search starts at
  // 2 and records offsets 3 and 5.
  for (size_t nl = from; (nl = out_.find('\n', nl)) != std::string::npos;
       ++nl) {
    line_ends_.push_back(nl);
  }
}

// `match` runs with mu_ held, so it must not call methods of this Child that lock it. A `count` of
// 0 succeeds at once.
bool Child::WaitForLines(const std::function<bool(const std::string&)>& match,
                         size_t count,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  size_t seen = 0, scanned = 0;
  auto scan = [&] {
    for (; scanned < line_ends_.size(); ++scanned) {
      // A line starts just after the previous newline. `scanned` survives wake-ups, so each line
      // is matched once however often the wait resumes.
      const size_t start = scanned == 0 ? 0 : line_ends_[scanned - 1] + 1;
      seen += match(out_.substr(start, line_ends_[scanned] - start));
    }
    return seen >= count;
  };
  const auto deadline = Clock::now() + timeout;
  while (!scan()) {
    // Checked after the scan, so lines that came with the end of the output still count.
    if (ended_) return false;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // One last look, as output may have arrived right at the deadline.
      return scan();
    }
  }
  return true;
}

size_t Child::Count(const std::vector<std::string>& parts) const {
  size_t n = 0;
  for (const std::string& line : Lines()) n += Contains(line, parts);
  return n;
}

bool Child::WaitFor(const std::vector<std::string>& parts, size_t count,
                    std::chrono::milliseconds timeout) const {
  return WaitForLines(
      [&](const std::string& line) { return Contains(line, parts); }, count,
      timeout);
}

bool Child::WaitForOutput(const std::string& text,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  size_t from = 0;  // no match starts before it
  auto found = [&] {
    if (out_.find(text, from) != std::string::npos) return true;
    // Keeps the rescan short without missing a match split between chunks. With 10 bytes stored
    // and a text of 4, the next search starts at 7, the first position whose match would need a
    // byte not yet there.
    if (out_.size() >= text.size()) from = out_.size() - text.size() + 1;
    return false;
  };
  const auto deadline = Clock::now() + timeout;
  while (!found()) {
    if (ended_) return false;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      return found();
    }
  }
  return true;
}

// Text after the last newline is left out; Out() has it.
std::vector<std::string> Child::Lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> lines;
  lines.reserve(line_ends_.size());
  size_t start = 0;
  for (size_t end : line_ends_) {
    lines.push_back(out_.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string Child::Out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Child::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::string Child::Tail() const {
  constexpr size_t kLines = 200;
  std::lock_guard lock(mu_);
  if (line_ends_.size() <= kLines) return out_;
  // With 201 newlines the index is 0, so the result starts at the second line. An unfinished last
  // line comes on top of the 200.
  return out_.substr(line_ends_[line_ends_.size() - kLines - 1] + 1);
}

bool Child::Reaped() {
  std::lock_guard lock(mu_);
  // WNOHANG makes waitpid return 0 while the child runs. Once it returns the pid, the system may
  // reuse that number, hence reaped_ is set under the same lock.
  if (!reaped_ && ::waitpid(pid_, &wait_status_, WNOHANG) == pid_) {
    reaped_ = true;
  }
  return reaped_;
}

bool Child::Running() { return !Reaped(); }

// Lets a caller hold back a signal that would otherwise take its default action before the child
// has installed its handler. Polls every 10 ms.
bool Child::WaitUntilCatching(int signal, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!Reaped()) {
    const std::optional<bool> catches = Catches(pid_, signal);
    if (!catches.has_value()) return false;
    if (*catches) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void Child::Signal(int signal) {
  std::lock_guard lock(mu_);
  // An ended child that is not yet reaped keeps its pid, so under the lock this cannot hit a
  // stranger.
  if (!reaped_) ::kill(pid_, signal);
}

// Meaningful only once reaped. SIGKILL (9) gives 137, SIGTERM (15) gives 143.
int Child::ExitCode() const {
  std::lock_guard lock(mu_);
  if (WIFSIGNALED(wait_status_)) return 128 + WTERMSIG(wait_status_);
  return WEXITSTATUS(wait_status_);
}

int Child::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!Reaped()) {
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Whatever it wrote before exiting may still be in the pipes: wait until
  // the drain has read them to their end, so Err() and Out() are whole.
  {
    std::unique_lock lock(mu_);
    // The drain gets at least a second even if the child ended right at the deadline. If that runs
    // out, the exit status is returned all the same.
    changed_.wait_until(
        lock, std::max(deadline, Clock::now() + std::chrono::seconds(1)),
        [this] { return ended_; });
  }
  return ExitCode();
}

// Returns as soon as the child is reaped, without waiting for the drain as Wait does.
int Child::Stop(std::chrono::milliseconds grace) {
  if (Reaped()) return ExitCode();
  Signal(SIGTERM);
  const auto deadline = Clock::now() + grace;
  while (!Reaped() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!Reaped()) {
    std::lock_guard lock(mu_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &wait_status_, 0);
    reaped_ = true;
  }
  return ExitCode();
}

}  // namespace process
