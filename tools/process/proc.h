// What /proc and getrusage tell about a process: CPU time, memory, threads.
// Every reader answers "unknown" (see each) when the process is gone.
#ifndef TARN_TOOLS_PROCESS_PROC_H_
#define TARN_TOOLS_PROCESS_PROC_H_

#include <sys/types.h>

#include <optional>
#include <string>

namespace process {

// User plus system CPU time `pid` has used so far, in seconds.
std::optional<double> CpuSeconds(pid_t pid);

// CPU time (user plus system) of this process so far, in seconds.
double OwnCpuSeconds();

// Threads of `pid`, or 0.
int Threads(pid_t pid);

// A memory figure of `pid` in KiB from /proc/PID/status (`key` such as
// "VmRSS:" or "VmHWM:"), or -1.
long MemoryKiB(pid_t pid, const std::string& key);

// Whether `pid` has a handler for `signal` (SigCgt of /proc/PID/status);
// none when the process is gone.
std::optional<bool> Catches(pid_t pid, int signal);

}  // namespace process

#endif  // TARN_TOOLS_PROCESS_PROC_H_
