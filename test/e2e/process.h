// The real tarn binary as a child process for the fault tests: its output
// is drained by a thread of its own (so a chatty child never blocks on a
// full pipe) and kept as lines that tests can wait on; every wait is
// bounded.
//
// Thread-safety: every method may be called from any thread.
#ifndef TARN_TEST_E2E_PROCESS_H_
#define TARN_TEST_E2E_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// The tarn binary named by the environment variable TARN_BINARY.
const std::string& Binary();

// A sanitizer keeps shadow state per thread and per allocation, so the
// memory figures of a sanitizer build say nothing about tarn's own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A memory figure of process `pid` in KiB, from /proc (`key` such as
// "VmRSS:" or "VmHWM:"), or -1.
long MemoryKiB(pid_t pid, const std::string& key);

class Process {
 public:
  // Starts `program` with argv[0] = program and `args`; throws when it
  // cannot be started.
  Process(const std::string& program, const std::vector<std::string>& args);
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until `count` lines of standard output satisfy `match`; false on
  // timeout or when the output has ended first.
  bool WaitForLines(const std::function<bool(const std::string&)>& match,
                    size_t count, std::chrono::milliseconds timeout) const;
  // Lines of standard output that contain every one of `parts`.
  size_t Count(const std::vector<std::string>& parts) const;
  bool WaitFor(const std::vector<std::string>& parts, size_t count,
               std::chrono::milliseconds timeout) const;
  std::vector<std::string> Lines() const;
  std::string Err() const;
  std::string Out() const;  // for failure messages

  // Whether the child still runs (not reaped, not a zombie).
  bool Running() const;
  void Signal(int signal) const;
  // Reaps the child: its exit status, 128 + the signal number when a signal
  // ended it, or -1 on timeout (the child is then left to the destructor).
  int Wait(std::chrono::milliseconds timeout);

  // User plus system CPU time the child has used so far, in seconds.
  double CpuSeconds() const;
  int Threads() const;

 private:
  void Drain(int out_fd, int err_fd);

  pid_t pid_ = -1;
  bool reaped_ = false;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;  // complete lines of standard output
  std::string partial_;             // an unfinished last line
  std::string err_;
  bool ended_ = false;  // both pipes closed
  std::thread drain_;
};

}  // namespace e2e

#endif  // TARN_TEST_E2E_PROCESS_H_
