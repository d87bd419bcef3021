#include "logger/symbolizer.h"

#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "logger/logger.h"

namespace logger {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The address this function returns to: a point inside its caller.
[[gnu::noinline]] std::uintptr_t ReturnAddress() {
  return reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
}

// Resident memory of this process, in KiB, from /proc/self/status.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    status.ignore(1 << 10, '\n');
  }
  return -1;
}

TEST(SymbolizerTest, NamesFunctionFileAndLine) {
  const std::uintptr_t pc = ReturnAddress() - 1;
  const int line = __LINE__ - 1;
  const std::vector<Symbol> levels = Symbolize(pc);
  ASSERT_EQ(levels.size(), 1u);
  const Symbol& symbol = levels[0];
  EXPECT_EQ(symbol.function,
            "logger::(anonymous namespace)::SymbolizerTest_"
            "NamesFunctionFileAndLine_Test::TestBody()");
  EXPECT_THAT(symbol.file, EndsWith("test/logger/symbolizer_test.cc"));
  EXPECT_EQ(symbol.line, line);
}

// Error lines in debug mode from many threads, each thread logging once
// from the same place: every frame is resolved once for the whole process
// and the debug information is loaded once, not once per thread.
TEST(SymbolizerTest, ManyThreadsShareOneResolution) {
  std::mutex mu;
  std::vector<std::string> lines;
  Config config;
  config.Debug = true;
  Logger logger(config, [&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(line);
    return std::string();
  });
  // The same callable everywhere, so every thread has the same frames.
  const auto log_once = [&] { logger.Error("failed", {Field("error", "x")}); };
  std::thread(log_once).join();  // loads the debug information
  const std::size_t resolved = SymbolizedAddresses();
  const long resident = ResidentKiB();

  constexpr int kThreads = 32;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back(log_once);
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(SymbolizedAddresses(), resolved);
  // One copy of the debug information per thread would be megabytes each
  // (hundreds in all). Sanitizers keep state of their own per thread.
  if (!kSanitized) {
    EXPECT_LT(ResidentKiB() - resident, 16 * 1024);
  }
  ASSERT_EQ(lines.size(), size_t{kThreads + 1});
  for (const std::string& line : lines) {
    EXPECT_THAT(line, HasSubstr("test/logger/symbolizer_test.cc:"));
  }
}

}  // namespace
}  // namespace logger
