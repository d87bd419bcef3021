// A cache service that accepts connections and never answers: every call
// ends at its deadline, /auth answers in time (from the account list with
// auth.fallback, 401 without), the ticks go on metering the accounts of the
// last good list, and once the service answers again so does /auth.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/node.h"
#include "gtest/gtest.h"
#include "http/client.h"

namespace e2e {
namespace {

using ::http::testing::Exchange;


struct Login {
  int status = 0;
  std::string body;
  std::chrono::milliseconds took{0};
};

Login Auth(int port, int account) {
  const auto start = std::chrono::steady_clock::now();
  auto answer =
      Exchange(port, "POST /auth?username=user" + std::to_string(account) +
                         "&password=pass" + std::to_string(account) +
                         " HTTP/1.1\r\nHost: t\r\n\r\n");
  Login login;
  login.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  if (answer) {
    login.status = answer->status;
    login.body = answer->body;
  }
  return login;
}

// `n` logins of user0 at once; the statuses they got.
std::vector<int> ManyLogins(int port, int n) {
  std::vector<int> statuses(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] { statuses[i] = Auth(port, 0).status; });
  }
  for (auto& t : threads) t.join();
  return statuses;
}

TEST(HangTest, LoginsAndTicksGoOnWhileTheServiceNeverAnswers) {
  static const struct {
    std::string fallback;
    int status;  // of a listed account's login during the hang
  } cases[] = {{"10m", 200}, {"", 401}};
  for (const auto& c : cases) {
    SCOPED_TRACE("auth.fallback \"" + c.fallback + "\"");
    Node node;
    ASSERT_TRUE(node.Start({.interval = "300ms",
                            .cache_timeout = "1s",
                            .auth_fallback = c.fallback}))
        << node.tarn().Tail();
    ASSERT_TRUE(WaitUntil([&] { return node.UserCount() == 3; }, 10s));
    devcache::Server& cache = node.cache();
    ASSERT_EQ(Auth(node.http_port(), 0).status, 200);

    cache.SetFault("GetAccount", devcache::Fault::Hang());
    cache.SetFault("GetAccounts", devcache::Fault::Hang());
    // Within the lookup's deadline, well before the connection's 10 s.
    const Login listed = Auth(node.http_port(), 0);
    EXPECT_EQ(listed.status, c.status) << node.tarn().Tail();
    EXPECT_LT(listed.took, 5s);
    EXPECT_GE(listed.took, 900ms);
    if (c.status == 200) EXPECT_EQ(listed.body, "*ok*");
    EXPECT_EQ(Auth(node.http_port(), 7).status, 401);  // never listed

    // The ticks go on: every account is still reported, tick after tick,
    // with the list fetched before the hang.
    const uint64_t reports = cache.ReportCount();
    EXPECT_TRUE(cache.WaitForReports(reports + 3 * 6, 10s))
        << node.tarn().Tail();
    EXPECT_TRUE(node.tarn().WaitFor(
        {kMsg + "account list late, metering with the last one\""}, 1, 5s));
    EXPECT_TRUE(node.tarn().WaitFor(
        {kMsg + "failed to get accounts\"", "Deadline Exceeded"}, 1, 5s))
        << node.tarn().Tail();
    // Logins at once: each is answered in time, none refused for room.
    for (int status : ManyLogins(node.http_port(), 64)) {
      EXPECT_EQ(status, c.status);
    }

    // The service answers again; the calls it held answer late.
    cache.ClearFaults();
    cache.ReleaseHung();
    for (int i = 0; i < 20; ++i)
      EXPECT_EQ(Auth(node.http_port(), 0).status, 200);
    for (int status : ManyLogins(node.http_port(), 64)) EXPECT_EQ(status, 200);
    // Lists come again: a new account is metered by the ticks.
    const proto::Account added = MakeAccount(3);
    cache.PutAccount(added);
    EXPECT_TRUE(WaitUntil(
        [&] {
          for (const auto& r : cache.Reports()) {
            if (r.hash() == added.hash()) return true;
          }
          return false;
        },
        10s))
        << node.tarn().Tail();
    EXPECT_EQ(node.tarn().Count({kMsg + "failed to start listener\""}), 0u);
    EXPECT_TRUE(node.tarn().Running());
  }
}

}  // namespace
}  // namespace e2e
