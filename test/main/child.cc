/*
 * Starts a program with its standard output and error on two pipes and collects both until it
 * ends. Reading happens in Pump, which the waiting methods call in a loop against a fixed
 * deadline, so a chatty child does not stall on a full pipe while a test waits for it. A
 * descriptor of -1 means that pipe has closed, and a pid_ of -1 means there is no child left to
 * signal or reap. Nothing is locked, so one thread at a time may use an object.
 */
#include "main/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace tarn_test {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as no limit at all.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

namespace {

// This process's environment with `extra` added, an entry of `extra`
// replacing an inherited one of the same name.
std::vector<char*> Environment(const std::vector<std::string>& extra) {
  std::vector<char*> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view inherited(*entry);
    const std::string_view name = inherited.substr(0, inherited.find('='));
    bool replaced = false;
    for (const std::string& added : extra) {
      replaced = replaced || added.substr(0, added.find('=')) == name;
    }
    if (!replaced) env.push_back(*entry);
  }
  for (const std::string& added : extra) {
    // The array borrows these characters, so `extra` must outlive its use.
    env.push_back(const_cast<char*>(added.c_str()));
  }
  env.push_back(nullptr);
  return env;
}

}  // namespace

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& env) {
  int out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of spawned programs; the copies dup2 makes in
  // the child lack the flag and stay open.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp = Environment(env);
  const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr,
                             argv.data(), envp.data());
  // The parent gives up its writing ends too, or its reads would never reach end of file after the
  // child exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  if (rc != 0) throw std::runtime_error("posix_spawn " + program);
}

Child::~Child() {
  // The check matters beyond saving work: kill with a pid of -1 would signal every process it is
  // allowed to.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

bool Child::Pump(Clock::time_point deadline) {
  // poll skips negative descriptors, so a pipe that has closed can keep its slot.
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (out_fd_ < 0 && err_fd_ < 0) return false;
  // A timeout or an interrupted poll is not the end of the output; callers check the deadline
  // themselves.
  if (::poll(fds, 2, RemainingMs(deadline)) <= 0) return true;
  int* fd_of[2] = {&out_fd_, &err_fd_};
  std::string* buffer_of[2] = {&out_, &err_};
  for (int i = 0; i < 2; ++i) {
    // A hang-up also sets revents; the read then returns 0 once the pipe is empty, and the pipe is
    // closed below.
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
    if (n > 0) {
      buffer_of[i]->append(buf, static_cast<size_t>(n));
    } else {
      ::close(fds[i].fd);
      *fd_of[i] = -1;
    }
  }
  return true;
}

bool Child::WaitForOutput(const std::string& text,
                          std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Searches all output so far, so text split across two reads is found, and text that came before
  // the call counts.
  while (out_.find(text) == std::string::npos) {
    if (Clock::now() >= deadline || !Pump(deadline)) return false;
  }
  return true;
}

bool Child::WaitUntilCatching(int signal, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const std::string status = "/proc/" + std::to_string(pid_) + "/status";
  while (Clock::now() < deadline) {
    std::ifstream file(status);
    std::string line;
    while (std::getline(file, line)) {
      // SigCgt is a hexadecimal mask with signal n at bit n - 1: SIGTERM, 15, is bit 14, or
      // 0x4000.
      if (line.rfind("SigCgt:", 0) != 0) continue;
      const unsigned long long caught =
          std::stoull(line.substr(7), nullptr, 16);
      if (caught & (1ULL << (signal - 1))) return true;
    }
    if (!file.is_open() && line.empty()) return false;
    // Keep the pipes drained so the child never blocks on a full pipe.
    Pump(std::min(deadline, Clock::now() + std::chrono::milliseconds(10)));
  }
  return false;
}

// To be called only before Wait has reaped the child, while pid_ is still a real process.
void Child::Signal(int signal) { ::kill(pid_, signal); }

int Child::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline && Pump(deadline)) {
  }
  int status = 0;
  while (true) {
    // Closed pipes do not prove that the child has exited, so it is polled without blocking to
    // keep to the deadline.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (Clock::now() >= deadline) return -1;  // the destructor kills it
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // From here the pid may be reused, so the destructor must not touch it.
  pid_ = -1;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace tarn_test
