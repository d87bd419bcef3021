/*
 * Starts a child program with its output sent to a log, measures it through /proc and ends it. The
 * pid doubles as the state: it is -1 when there is no child to wait for, and whichever call reaps
 * the child resets it and keeps the exit status. Stop builds on Running for this, so its exit code
 * remains available after the child has gone.
 */
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "absl/strings/str_cat.h"

extern char** environ;

namespace bench {

// With no grace the child gets SIGTERM and, if still running, SIGKILL at once. Stop waits for it,
// so no zombie is left.
Process::~Process() {
  if (Running()) Stop(std::chrono::milliseconds(0));
}

absl::Status Process::Spawn(const std::vector<std::string>& argv,
                            const std::string& log_path) {
  // Close-on-exec drops this descriptor in the child, while the two copies made by dup2 stay open.
  // Append mode keeps the output of earlier runs.
  int fd =
      open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    return absl::InternalError(
        absl::StrCat("open ", log_path, ": ", std::strerror(errno)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fd, STDERR_FILENO);
  std::vector<char*> args;
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // PATH is not searched, so argv must be non-empty and start with a usable path. The error comes
  // back as the return value, not in errno.
  int error =
      posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fd);
  if (error != 0) {
    pid_ = -1;
    return absl::InternalError(
        absl::StrCat("spawn ", argv[0], ": ", std::strerror(error)));
  }
  return absl::OkStatus();
}

// More than a query: it reaps a child that has ended. Clearing the pid then keeps later signals
// from reaching an unrelated process that was given the same number.
bool Process::Running() {
  if (pid_ < 0) return false;
  if (waitpid(pid_, &status_, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

absl::StatusOr<Usage> Process::ReadUsage() const {
  std::ifstream stat(absl::StrCat("/proc/", pid_, "/stat"));
  std::string text((std::istreambuf_iterator<char>(stat)),
                   std::istreambuf_iterator<char>());
  // The command name may hold spaces: fields are counted after its ')'.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return absl::NotFoundError("no /proc stat");
  // Skips the parenthesis and the space after it, so the first word read is field 3.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {  // field 3 is the state
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  Usage usage;
  // Both times are in clock ticks: 250 + 50 ticks at 100 per second make 3 s.
  usage.cpu_seconds = static_cast<double>(utime + stime) / sysconf(_SC_CLK_TCK);
  std::ifstream status(absl::StrCat("/proc/", pid_, "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) {
      usage.peak_rss_mib = std::stod(line.substr(6)) / 1024.0;  // kB
    }
  }
  return usage;
}

double OwnCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The exit status of a reaped child, or 128 + the signal that ended it.
static int ExitCode(int status) {
  // A child ended by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

int Process::Stop(std::chrono::milliseconds grace) {
  if (!Running()) return ExitCode(status_);
  kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (Running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Checked once more, as the child may have exited during the last sleep. SIGKILL cannot be
  // caught, so the wait below can block without a limit of its own.
  if (Running()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
    pid_ = -1;
  }
  return ExitCode(status_);
}

}  // namespace bench
