/*
 * Starts a child program with its stdout and stderr on pipes and lets a test wait on its output,
 * its state and its exit. The constructor spawns the child and a drain thread, which splits stdout
 * into lines and gathers stderr as one text until both pipes end. Output queries read that store
 * under the shared mutex, and waits sleep on its condition variable. State, CPU time, thread count
 * and memory come from /proc by pid instead. Once Wait has reaped the child, neither Signal nor
 * the destructor touches the pid, which the system may reuse.
 */
#include "e2e/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// The parts may occur in any order; an empty list matches every line.
bool Contains(const std::string& line, const std::vector<std::string>& parts) {
  for (const std::string& part : parts) {
    if (line.find(part) == std::string::npos) return false;
  }
  return true;
}

// The fields of /proc/PID/stat after the command name, from the state on.
std::vector<std::string> StatFields(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)),
                   std::istreambuf_iterator<char>());
  // The name may itself hold spaces or ')', so only the last ')' ends it: "7 (a) b) S 1" gives the
  // fields "S" and "1".
  const size_t end_of_name = text.rfind(')');
  if (end_of_name == std::string::npos) return {};
  std::istringstream rest(text.substr(end_of_name + 2));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

}  // namespace

const std::string& Binary() {
  // The environment is read once, at the first call; an unset variable gives an empty path.
  static const std::string path = [] {
    const char* env = std::getenv("TARN_BINARY");
    return std::string(env != nullptr ? env : "");
  }();
  return path;
}

// The key is compared with a line's whole first word, so it includes the colon, as in "VmRSS:".
// Returns -1 when the process or the key is absent.
long MemoryKiB(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string word;
  long value = 0;
  while (status >> word) {
    if (word == key) {
      status >> value;
      return value;
    }
    status.ignore(1 << 10, '\n');
  }
  return -1;
}

Process::Process(const std::string& program,
                 const std::vector<std::string>& args) {
  int out[2], err[2];
  // dup2 clears close-on-exec on its copies, so the child keeps just descriptors 1 and 2 of these
  // pipes.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr,
                             argv.data(), environ);
  // The parent's write ends must close as well, or Drain would never see the end of the pipes.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("posix_spawn " + program);
  }
  // Drain owns both read ends from here and closes them.
  drain_ = std::thread([this, o = out[0], e = err[0]] { Drain(o, e); });
}

Process::~Process() {
  // The kill comes before the join, because Drain returns only when both pipes have ended.
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  drain_.join();
}

void Process::Drain(int out_fd, int err_fd) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      std::lock_guard lock(mu_);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the other pipe is still served.
        fds[i].fd = -1;
      } else if (i == 1) {
        err_.append(buf, static_cast<size_t>(n));
      } else {
        // A line may span reads: "ab\nc" then "d\n" gives "ab" and "cd".
        partial_.append(buf, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos;
             start = nl + 1) {
          lines_.push_back(partial_.substr(start, nl - start));
        }
        partial_.erase(0, start);
      }
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  ended_ = true;
  changed_.notify_all();
}

// Counts from the first line ever stored, not from the call. `match` runs with mu_ held, so it
// must not call methods that lock it.
bool Process::WaitForLines(const std::function<bool(const std::string&)>& match,
                           size_t count,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  size_t seen = 0, scanned = 0;
  const auto deadline = Clock::now() + timeout;
  while (true) {
    for (; scanned < lines_.size(); ++scanned) seen += match(lines_[scanned]);
    if (seen >= count) return true;
    // No further line can come, so the timeout is not waited out.
    if (ended_) return false;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // Lines may have arrived between the last scan and the timeout.
      for (; scanned < lines_.size(); ++scanned) seen += match(lines_[scanned]);
      return seen >= count;
    }
  }
}

size_t Process::Count(const std::vector<std::string>& parts) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const std::string& line : lines_) n += Contains(line, parts);
  return n;
}

bool Process::WaitFor(const std::vector<std::string>& parts, size_t count,
                      std::chrono::milliseconds timeout) const {
  return WaitForLines(
      [&](const std::string& line) { return Contains(line, parts); }, count,
      timeout);
}

std::vector<std::string> Process::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string Process::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::string Process::Out() const {
  std::lock_guard lock(mu_);
  std::string all;
  // The tail is what explains a failure; the whole log may be huge.
  const size_t from = lines_.size() > 200 ? lines_.size() - 200 : 0;
  for (size_t i = from; i < lines_.size(); ++i) all += lines_[i] + "\n";
  return all + partial_;
}

bool Process::Running() const {
  if (reaped_) return false;
  const std::vector<std::string> fields = StatFields(pid_);
  // An exited child stays in /proc as a zombie until it is reaped.
  return !fields.empty() && fields[0] != "Z";
}

void Process::Signal(int signal) const {
  if (!reaped_) ::kill(pid_, signal);
}

// Returns -1 on timeout, leaving the child unreaped so that Wait can be called again. Death by a
// signal gives 128 plus its number: 137 for SIGKILL.
int Process::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) != pid_) {
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reaped_ = true;
  // Whatever it wrote before exiting may still be in the pipes: wait until
  // the drain has read them to their end, so Err() and Out() are whole.
  {
    std::unique_lock lock(mu_);
    // The drain gets at least a second, even when the child exits right at the deadline.
    changed_.wait_until(
        lock, std::max(deadline, Clock::now() + std::chrono::seconds(1)),
        [this] { return ended_; });
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

double Process::CpuSeconds() const {
  // utime and stime are fields 14 and 15 of the whole line, 12 and 13 here.
  const std::vector<std::string> fields = StatFields(pid_);
  if (fields.size() < 13) return 0;
  const double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  // At 100 ticks a second, 250 ticks make 2.5 seconds.
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int Process::Threads() const {
  // num_threads is field 20 of the whole line, 18 here.
  const std::vector<std::string> fields = StatFields(pid_);
  return fields.size() < 18 ? 0 : std::stoi(fields[17]);
}

}  // namespace e2e
