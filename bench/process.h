// A child process for the benchmark: the real tarn binary, spawned with its
// output sent to a file, observed through /proc and stopped by signal.
//
// Not thread-safe: one thread owns a Process. The destructor kills a child
// that is still running and reaps it, so no process outlives the harness.
#ifndef TARN_BENCH_PROCESS_H_
#define TARN_BENCH_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace bench {

// CPU time and peak memory of a running process.
struct Usage {
  double cpu_seconds = 0;   // user plus system time
  double peak_rss_mib = 0;  // VmHWM
};

// CPU time (user plus system) of this process so far.
double OwnCpuSeconds();

class Process {
 public:
  Process() = default;
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts `argv` (argv[0] is the path) with standard output and error
  // appended to `log_path`. Fails when the file cannot be opened or the
  // program cannot be started.
  absl::Status Spawn(const std::vector<std::string>& argv,
                     const std::string& log_path);

  // Whether the child still runs (a child that has ended is reaped here).
  bool Running();
  // Reads /proc/PID/stat and /proc/PID/status of the running child.
  absl::StatusOr<Usage> ReadUsage() const;
  // SIGTERM, then SIGKILL after `grace`; returns the exit status, or
  // 128 + signal when a signal ended it.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(15));

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = 0;  // wait status once reaped
};

}  // namespace bench

#endif  // TARN_BENCH_PROCESS_H_
