// The log under stress, on the real binary: debug mode with hundreds of
// accounts failing against a core that refuses connections.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "devcache/devcache.h"
#include "e2e/node.h"
#include "process/proc.h"
#include "gtest/gtest.h"

namespace e2e {
namespace {

constexpr int kLoggingAccounts = 500;

struct Outcome {
  long peak_kib = -1;
  std::chrono::milliseconds first_to_last{0};  // of the addition errors
  std::string err;
};

// Runs tarn against `cache` and a core port nobody listens on until every
// account's addition has failed and one tick has reported every account.
Outcome RunAgainstDeadCore(const devcache::Server& cache, bool debug,
                           const std::string& dir) {
  const std::string path = dir + (debug ? "/debug.yaml" : "/plain.yaml");
  std::ofstream(path)
      << "core: xray\n"
      << "listen: 127.0.0.1:" << FreePort() << "\n"
      << "cache:\n  address: " << cache.target() << "\n"
      << "logger:\n  debug: " << (debug ? "true" : "false")
      << "\n  encode: json\n"
      << "inbounds:\n  shadowsocks: false\n  vless: vless\n"
      << "endpoints:\n  core:\n    - 127.0.0.1:" << FreePort() << "\n"
      << "metrics:\n  trafficRatio: 1\n  updateInterval: 500ms\n";
  const uint64_t reports_before = cache.ReportCount();
  process::Child tarn(Binary(), {"-config", path});
  Outcome run;
  if (!tarn.WaitFor({"\"failed to add account\""}, 1, 20s)) {
    ADD_FAILURE() << "no addition failed:\n" << tarn.Tail() << tarn.Err();
    return run;
  }
  const auto first = std::chrono::steady_clock::now();
  EXPECT_TRUE(tarn.WaitFor({"\"failed to add account\""}, kLoggingAccounts, 30s))
      << "debug " << debug;
  run.first_to_last = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - first);
  // A tick over every account as well: the metering's threads run too.
  EXPECT_TRUE(cache.WaitForReports(reports_before + kLoggingAccounts, 30s))
      << "debug " << debug;
  run.peak_kib = process::MemoryKiB(tarn.pid(), "VmHWM:");
  tarn.Signal(SIGTERM);
  EXPECT_EQ(tarn.Wait(20s), 0);
  run.err = tarn.Err();
  return run;
}

TEST(LoggingTest, DebugModeWithManyFailingAccountsCostsLittleMemory) {
  devcache::Server cache;
  for (int i = 0; i < kLoggingAccounts; ++i) cache.PutAccount(MakeAccount(i));
  ASSERT_TRUE(cache.Start().ok());
  std::string dir =
      (std::filesystem::temp_directory_path() / "tarn-logging-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const Outcome plain = RunAgainstDeadCore(cache, false, dir);
  const Outcome debug = RunAgainstDeadCore(cache, true, dir);
  std::filesystem::remove_all(dir);
  ASSERT_GT(plain.peak_kib, 0);
  ASSERT_GT(debug.peak_kib, 0);

  ::testing::Test::RecordProperty("plain_peak_kib",
                                  static_cast<int>(plain.peak_kib));
  ::testing::Test::RecordProperty("debug_peak_kib",
                                  static_cast<int>(debug.peak_kib));
  ::testing::Test::RecordProperty(
      "debug_errors_ms", static_cast<int>(debug.first_to_last.count()));
  if (!kSanitized) {
    EXPECT_LT(debug.peak_kib - plain.peak_kib, 60 * 1024)
        << "plain " << plain.peak_kib << " KiB, debug " << debug.peak_kib
        << " KiB";
  }
  // Every addition error of the load is written within moments of the first.
  EXPECT_LT(debug.first_to_last, plain.first_to_last + 3s)
      << "plain " << plain.first_to_last.count() << " ms, debug "
      << debug.first_to_last.count() << " ms";
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(debug.err, "");
}

}  // namespace
}  // namespace e2e
