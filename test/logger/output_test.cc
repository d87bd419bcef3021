/*
 * Checks WriteAll on a pipe whose writing end refuses data when full instead of blocking. One test
 * logs from several threads through a Logger whose sink is WriteAll, while a slow reader collects
 * the bytes, then looks for each line whole and once. The other two call WriteAll directly: with
 * nobody reading, where it must give up after its wait, and with the reading end closed, where it
 * must report the error.
 */
#include "logger/output.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "logger/logger.h"

namespace logger {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A pipe whose writing end is non-blocking, as standard output may be when
// a supervisor hands one over.
class NonBlockingPipe {
 public:
  NonBlockingPipe() {
    EXPECT_EQ(::pipe(fds_), 0);
    // The flag is set on the writing end alone, so the reader thread can still block in read.
    EXPECT_EQ(::fcntl(fds_[1], F_SETFL, O_NONBLOCK), 0);
  }
  ~NonBlockingPipe() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  int reader() const { return fds_[0]; }
  int writer() const { return fds_[1]; }
  void CloseReader() { Close(0); }
  void CloseWriter() { Close(1); }

 private:
  void Close(int end) {
    ::close(fds_[end]);
    // Keeps the destructor from closing a descriptor number that may by then belong to something
    // else.
    fds_[end] = -1;
  }
  int fds_[2] = {-1, -1};
};

TEST(WriteAllTest, FullPipeWaitsForTheSlowReaderAndLosesNoLine) {
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 126;  // 504 lines, several pipe buffers' worth
  NonBlockingPipe pipe;
  std::atomic<int> failures{0};
  Config config;
  config.Encode = "console";
  Logger logger(config, [&](std::string_view line) {
    std::string error = WriteAll(pipe.writer(), line, "/dev/stdout");
    if (!error.empty()) failures.fetch_add(1);
    return error;
  });

  // The reader drains in small bites with pauses, so the pipe keeps filling.
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(pipe.reader(), buffer, sizeof buffer);
      if (n <= 0) return;
      received.append(buffer, static_cast<size_t>(n));
      std::this_thread::sleep_for(1ms);
    }
  });
  const std::string payload(1000, 'x');
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLinesEach; ++i) {
        // The number is unique across threads because i stays below 1000: t = 2, i = 5 gives 2005.
        logger.Info(payload, {Field("n", std::to_string(t * 1000 + i))});
      }
    });
  }
  for (auto& writer : writers) writer.join();
  // Gives the reader its end of file. Done before the writers are joined it would cut them off,
  // and without it reader.join() would never return.
  pipe.CloseWriter();
  reader.join();

  EXPECT_EQ(failures.load(), 0);
  std::vector<std::string> lines;
  for (size_t at = 0; at < received.size();) {
    size_t end = received.find('\n', at);
    if (end == std::string::npos) end = received.size();
    lines.push_back(received.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), size_t{kThreads * kLinesEach});
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLinesEach; ++i) {
      const std::string tail = "\t" + payload + "\t{\"n\": \"" +
                               std::to_string(t * 1000 + i) + "\"}";
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                              [&](const std::string& line) {
                                // Something must precede the tail, and a count of 1 rules out
                                // lost, repeated and interleaved lines.
                                return line.size() > tail.size() &&
                                       line.ends_with(tail);
                              }),
                1)
          << tail.substr(tail.size() - 12);
    }
  }
}

TEST(WriteAllTest, PipeNobodyReadsFailsAfterTheWait) {
  NonBlockingPipe pipe;
  const std::string chunk(1 << 20, 'x');  // more than any pipe buffer
  const auto start = std::chrono::steady_clock::now();
  const std::string error =
      WriteAll(pipe.writer(), chunk, "/dev/stdout", 100ms);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(error, "write /dev/stdout: Resource temporarily unavailable");
  EXPECT_GE(waited, 100ms);
  EXPECT_LT(waited, 5s);
}

TEST(WriteAllTest, ClosedReaderIsAnError) {
  NonBlockingPipe pipe;
  // SIGPIPE must be ignored before the write, since its default action would end the test process
  // instead of letting write fail with EPIPE.
  pipe.CloseReader();
  ::signal(SIGPIPE, SIG_IGN);
  EXPECT_THAT(WriteAll(pipe.writer(), "line\n", "/dev/stdout"),
              HasSubstr("write /dev/stdout: Broken pipe"));
}

}  // namespace
}  // namespace logger
