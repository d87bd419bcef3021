// Writing whole lines to a file descriptor, such as standard output.
#ifndef TARN_LOGGER_OUTPUT_H_
#define TARN_LOGGER_OUTPUT_H_

#include <chrono>
#include <string>
#include <string_view>

namespace logger {

// How long one line may wait for a full non-blocking descriptor (a pipe
// whose reader is slow) to take more before the write counts as failed.
inline constexpr std::chrono::milliseconds kWritableWait{1000};

// Writes all of `data` to `fd`, resuming after short writes and interrupts.
// On a non-blocking descriptor that is full (EAGAIN) it waits until the
// descriptor takes more, at most `wait` in all, and goes on where it
// stopped. Returns an error text naming `path`, or empty on success; after
// a failure part of `data` may have been written. The caller serializes
// writers when lines must not interleave.
std::string WriteAll(int fd, std::string_view data, std::string_view path,
                     std::chrono::milliseconds wait = kWritableWait);

}  // namespace logger

#endif  // TARN_LOGGER_OUTPUT_H_
