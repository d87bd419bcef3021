// The node under load and behind a hanging cache service: a stop in the
// middle of a tick over 10,000 accounts, and per-account work that stays
// bounded while every call hangs.
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "e2e/node.h"
#include "gtest/gtest.h"
#include "http/client.h"
#include "process/proc.h"

namespace e2e {
namespace {

using http::testing::Answer;
using http::testing::Connection;
using http::testing::Exchange;

TEST(LoadTest, SigtermInTheMiddleOfATickOver10000AccountsStopsCleanly) {
  constexpr int kAccounts = 10000;
  Node node;
  // Each report takes a while, so a tick over every account is long.
  node.cache().SetFault("SetUsage", devcache::Fault::Delay(20ms));
  ASSERT_TRUE(node.Start({.accounts = kAccounts, .interval = "300ms"}))
      << node.tarn().Tail();
  ASSERT_TRUE(node.cache().WaitForReports(1, 20s)) << node.tarn().Tail();
  EXPECT_LT(node.cache().ReportCount(), uint64_t{kAccounts});

  const auto signalled = std::chrono::steady_clock::now();
  node.tarn().Signal(SIGTERM);
  EXPECT_EQ(node.tarn().Wait(20s), 0) << node.tarn().Err();
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_LT(took, 15s) << "the stop deadline";
  ::testing::Test::RecordProperty(
      "stop_ms",
      static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_EQ(node.tarn().Count({"\"level\":\"fatal\""}), 0u);
}

TEST(LoadTest, HangingCacheServiceKeepsWorkBoundedAndAuthResponsive) {
  constexpr int kAccounts = 20;
  Node node;
  ASSERT_TRUE(node.Start({.accounts = kAccounts, .interval = "200ms"}))
      << node.tarn().Tail();
  ASSERT_TRUE(WaitUntil([&] { return node.UserCount() == kAccounts; }, 10s));
  devcache::Server& cache = node.cache();
  ASSERT_TRUE(cache.WaitForReports(kAccounts, 5s));

  cache.SetFault("SetUsage", devcache::Fault::Hang());
  cache.SetFault("GetAccount", devcache::Fault::Hang());
  const uint64_t reports = cache.ReportCount();
  const pid_t tarn = node.tarn().pid();
  const int threads = process::Threads(tarn);
  // An /auth lookup that hangs with the service.
  Connection hung(node.http_port());
  ASSERT_TRUE(hung.connected());
  ASSERT_TRUE(hung.Send(
      "POST /auth?username=user0&password=pass0 HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_FALSE(hung.Read(false, 300ms).has_value());

  // Other requests are served meanwhile, promptly.
  const auto asked = std::chrono::steady_clock::now();
  std::optional<Answer> get =
      Exchange(node.http_port(), "GET /auth HTTP/1.1\r\nHost: t\r\n\r\n");
  std::optional<Answer> missing =
      Exchange(node.http_port(), "POST /nope HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);

  // Many ticks pass while every report hangs.
  std::this_thread::sleep_for(2s);  // the window being measured: ~10 ticks
  EXPECT_LE(process::Threads(tarn), threads + 8) << "threads grow per tick";
  // Releasing answers every held report: at most one per account, not one
  // per account per tick (about 10 times as many). Reports of the tick
  // under way when the fault was set, at most one per account too, may
  // land after the count was taken.
  cache.ReleaseHung();
  const uint64_t held = cache.ReportCount() - reports;
  EXPECT_GE(held, 1u);
  EXPECT_LE(held, uint64_t{2 * kAccounts});
  ::testing::Test::RecordProperty("held_reports", static_cast<int>(held));
  ::testing::Test::RecordProperty("thread_growth",
                                  process::Threads(tarn) - threads);
  // The released lookup is answered, within the write time-out.
  std::optional<Answer> late = hung.Read(false, 5s);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->status, 200);
  EXPECT_EQ(late->body, "*ok*");

  cache.ClearFaults();
  cache.ReleaseHung();
  EXPECT_TRUE(cache.WaitForReports(cache.ReportCount() + kAccounts, 5s));
  EXPECT_TRUE(node.tarn().Running());
}

}  // namespace
}  // namespace e2e
