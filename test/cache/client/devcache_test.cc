// The development cache service's own behaviour that the client tests lean
// on: account files, faults, restart on the same port.
#include <future>

#include "devcache/accounts_file.h"
#include "fixture.h"
#include "gtest/gtest.h"

namespace client {
namespace {

TEST(AccountsFileTest, Parse) {
  auto entries = devcache::ParseAccounts(R"(
accounts:
  - username: alice
    password: pw
    port: 20001
    uuid: u-1
    is_booster: true
    quota: 1.5
  - hash: 0123456789abcdef0123456789abcdef
    state: false
)");
  ASSERT_TRUE(entries.ok()) << entries.status();
  ASSERT_EQ(entries->size(), 2u);
  const auto& alice = (*entries)[0];
  EXPECT_EQ(alice.account.hash(), "430a6a24c1999a7a0355012f4ae93f1a");
  EXPECT_EQ(alice.account.password(), "pw");
  EXPECT_EQ(alice.account.port(), 20001);
  EXPECT_TRUE(alice.account.state());
  EXPECT_TRUE(alice.account.is_booster());
  EXPECT_EQ(alice.quota_mib, 1.5);
  EXPECT_FALSE((*entries)[1].account.state());
  EXPECT_FALSE((*entries)[1].quota_mib.has_value());

  static const char* const bad[] = {
      "accounts: 3",
      "accounts:\n  - port: 1",                   // neither
      "accounts:\n  - hash: a\n    username: b",  // both
      "accounts:\n  - hash: a\n    port: many",   // not a number
      "accounts: [",                              // not YAML
  };
  for (const char* text : bad) {
    EXPECT_FALSE(devcache::ParseAccounts(text).ok()) << text;
  }
}

TEST_F(CacheTest, FaultsDelayHangAndRestart) {
  server_.PutAccount(MakeAccount("aaaa"));
  Connect(server_.target());

  server_.SetFault("GetAccount", devcache::Fault::Delay(100ms));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(client_->GetAccount("aaaa").ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

  server_.SetFault("GetAccounts", devcache::Fault::Error(
                                      grpc::StatusCode::UNAVAILABLE, "down"));
  EXPECT_EQ(client_->GetAccounts().status().code(),
            absl::StatusCode::kUnavailable);

  server_.SetFault("SetUsage", devcache::Fault::Hang());
  auto held = std::async(std::launch::async,
                         [&] { return client_->SetUsage("aaaa", "", 1); });
  EXPECT_EQ(held.wait_for(200ms), std::future_status::timeout);
  server_.ReleaseHung();
  EXPECT_TRUE(held.get().ok());
  server_.ClearFaults();

  // A call held when the server stops is answered; the server then comes
  // back on the same port with its accounts.
  server_.SetFault("GetAccount", devcache::Fault::Hang());
  auto stopped = std::async(std::launch::async,
                            [&] { return client_->GetAccount("aaaa"); });
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
  const std::string target = server_.target();
  server_.Stop();
  EXPECT_TRUE(stopped.get().ok());
  server_.ClearFaults();
  ASSERT_TRUE(server_.Start(target).ok());
  EXPECT_EQ(server_.target(), target);
  // A fresh connection needs no reconnection back-off.
  std::unique_ptr<Client> fresh = New(ConfigFor(target), log_);
  EXPECT_TRUE(fresh->GetAccount("aaaa").ok());
}

}  // namespace
}  // namespace client
