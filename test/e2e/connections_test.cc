// A client that opens more connections than the node's descriptors allow:
// the /auth listener drops its oldest idle connections instead of running
// the process out of descriptors, so /auth, metering and events go on.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "e2e/node.h"
#include "gtest/gtest.h"
#include "http/client.h"

namespace e2e {
namespace {

using http::testing::Connection;
using http::testing::Exchange;

TEST(ConnectionFloodTest, IdleConnectionsPastTheLimitLeaveTheNodeWorking) {
  // 256 descriptors: tarn bounds its /auth connections at 128.
  Node node;
  Node::Options options;
  options.descriptor_limit = 256;
  ASSERT_TRUE(node.Start(options)) << node.tarn().Tail() << node.tarn().Err();

  std::vector<std::unique_ptr<Connection>> flood;
  for (int i = 0; i < 400; ++i) {
    flood.push_back(std::make_unique<Connection>(node.http_port()));
    ASSERT_TRUE(flood.back()->connected()) << i;
  }
  // The oldest were closed to make room for the others.
  EXPECT_TRUE(flood.front()->ClosedWithin(5s));

  const std::string request =
      "POST /auth?username=user0&password=pass0 HTTP/1.1\r\nHost: x\r\n\r\n";
  const auto sent = std::chrono::steady_clock::now();
  auto answer = Exchange(node.http_port(), request);
  ASSERT_TRUE(answer) << node.tarn().Tail();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "*ok*");
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);

  // Metering reports on, and a new account reaches the core.
  const uint64_t reports = node.cache().ReportCount();
  EXPECT_TRUE(node.cache().WaitForReports(reports + 3, 10s));
  const proto::Account added = MakeAccount(7);
  node.cache().PutAccount(added);
  node.cache().SendEvent("activate", added.hash());
  EXPECT_TRUE(WaitUntil([&] { return node.HasUser(added.hash()); }, 10s));
  EXPECT_TRUE(node.tarn().Running());
  EXPECT_EQ(node.tarn().Count({"too many open files"}), 0u);
}

}  // namespace
}  // namespace e2e
