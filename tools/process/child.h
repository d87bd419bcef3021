// A child process for tests, benchmarks and development tools: a program
// started with its standard output and error either captured (drained by a
// thread of its own, so a chatty child never blocks on a full pipe, and
// kept for waits on its lines) or sent to a file. Every wait is bounded.
//
// Thread-safety: every method may be called from any thread. The
// destructor kills a child that still runs and reaps it, so no process
// outlives its owner.
#ifndef TARN_TOOLS_PROCESS_CHILD_H_
#define TARN_TOOLS_PROCESS_CHILD_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"

namespace process {

struct Options {
  // "NAME=value" entries added to this process's environment; they win over
  // inherited ones of the same name.
  std::vector<std::string> env;
  // Empty: standard output and error are captured. Otherwise both go to
  // this file, created with `output_mode` when absent and appended to, or
  // emptied first with `truncate_output`.
  std::string output_file;
  bool truncate_output = false;
  mode_t output_mode = 0644;
  // Standard input from /dev/null rather than this process's.
  bool stdin_from_null = false;
};

class Child {
 public:
  // Starts `program` (searched in PATH when it holds no '/') with argv[0] =
  // program and `args`. Whether that worked is status(); a child that could
  // not start has ended, with the reason as its standard error.
  Child(const std::string& program, const std::vector<std::string>& args,
        Options options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  const absl::Status& status() const { return status_; }
  pid_t pid() const { return pid_; }

  // Captured output. Waits end false on timeout or when the output has
  // ended first.
  //
  // Until `count` lines of standard output satisfy `match`.
  bool WaitForLines(const std::function<bool(const std::string&)>& match,
                    size_t count, std::chrono::milliseconds timeout) const;
  // Lines of standard output that contain every one of `parts`.
  size_t Count(const std::vector<std::string>& parts) const;
  bool WaitFor(const std::vector<std::string>& parts, size_t count,
               std::chrono::milliseconds timeout) const;
  // Until standard output so far contains `text` (which may span lines).
  bool WaitForOutput(const std::string& text,
                     std::chrono::milliseconds timeout) const;
  std::vector<std::string> Lines() const;  // complete lines of stdout
  std::string Out() const;                 // all of standard output
  std::string Err() const;                 // all of standard error
  // The last 200 lines of standard output: what explains a failure, where
  // the whole log may be huge.
  std::string Tail() const;

  // Whether the child still runs; one that has ended is reaped here.
  bool Running();
  // Until the child has a handler for `signal` (it catches it); false on
  // timeout or when the child has ended.
  bool WaitUntilCatching(int signal, std::chrono::milliseconds timeout);
  void Signal(int signal);
  // Reaps the child and waits for the end of its captured output: its exit
  // status, 128 + the signal number when a signal ended it, or -1 on
  // timeout (the child is then left to the destructor).
  int Wait(std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL after `grace`; the exit status as Wait's.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(15));

 private:
  absl::Status Spawn(const std::string& program,
                     const std::vector<std::string>& args,
                     const Options& options);
  void Drain(int out_fd, int err_fd);
  void Append(int fd_index, const char* data, size_t size);  // mu_ held
  bool Reaped();  // reaps without waiting; mu_ not held
  int ExitCode() const;

  pid_t pid_ = -1;
  absl::Status status_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool reaped_ = false;
  int wait_status_ = 0;
  std::string out_;                // standard output as it came
  std::vector<size_t> line_ends_;  // offsets of its newlines
  std::string err_;
  bool ended_ = true;  // both pipes closed (or none)
  std::thread drain_;
};

}  // namespace process

#endif  // TARN_TOOLS_PROCESS_CHILD_H_
