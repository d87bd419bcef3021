// Waiting on a condition and finding a free loopback port: what the tests,
// the benchmarks and the fault simulation all need around a child process.
#ifndef TARN_TOOLS_PROCESS_WAIT_H_
#define TARN_TOOLS_PROCESS_WAIT_H_

#include <chrono>
#include <functional>

namespace process {

// Polls `condition` every 10 ms until it holds; false after `timeout`.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout);

// A loopback port that was free a moment ago.
int FreePort();

}  // namespace process

#endif  // TARN_TOOLS_PROCESS_WAIT_H_
