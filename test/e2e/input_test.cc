// Bad input on every outside edge of the node: the OpenVPN status file, the
// HTTP endpoint, the event stream and the configuration file. Each gives a
// clear error or is skipped; nothing crashes and later good input works.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "api/openvpn/api.h"
#include "e2e/node.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "http/client.h"

namespace e2e {
namespace {

using http::testing::Answer;
using http::testing::Connection;
using http::testing::Exchange;

const std::string kHeader =
    "OpenVPN CLIENT LIST\nUpdated,2026-12-16 21:15:38\n"
    "Common Name,Real Address,Bytes Received,Bytes Sent,Connected Since\n";
// A path in the temp dir of its own to this process.
std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "tarn-e2e-" + std::to_string(::getpid()) + "-" +
         name;
}

const std::string kBob = "bob,10.0.0.2:1,100,200,2026-12-16 21:15:36\n";

TEST(BadInputTest, StatusFile) {
  static const struct {
    const char* name;
    std::string text;
    bool has_bob;  // the one good row is read
    // A text in no known status format is an error of the reading.
    bool unknown = false;
  } cases[] = {
      {"truncated row at the end", kHeader + kBob + "alice,10.0.0.3:1,5", true},
      {"cut in the header", "OpenVPN CLIENT LIST\nCommon Na", false},
      {"empty and short rows", kHeader + "\n,\n,,,\n" + kBob, true},
      {"garbage counters", kHeader + "carol,x,-,1e99999,\xff\n" + kBob, true},
      {"binary garbage",
       std::string("\0\xff\xfe\x01Common Name\0\n\0\0,,\n\x80\x81", 20), false,
       true},
      {"a 1 MiB line", kHeader + std::string(1 << 20, 'z') + "\n" + kBob, true},
      {"no line feed at all", std::string(1 << 16, ','), false, true},
  };
  const std::string dir = TempPath("status");
  std::filesystem::create_directory(dir);
  for (const auto& c : cases) {
    const std::string path = dir + "/status-" + std::to_string(&c - cases);
    std::ofstream(path, std::ios::binary) << c.text;
    auto reader = openvpn::New(config::Config{}, path);
    absl::StatusOr<openvpn::Usage> usage = reader->GetStats();
    if (c.unknown) {
      EXPECT_EQ(usage.status().message(), "status file in no known format")
          << c.name;
      continue;
    }
    ASSERT_TRUE(usage.ok()) << c.name << ": " << usage.status();
    EXPECT_EQ(usage->contains("bob"), c.has_bob) << c.name;
    if (c.has_bob) {
      EXPECT_EQ(usage->at("bob").ReceiveBytes, 100) << c.name;
      EXPECT_EQ(usage->at("bob").TransmitBytes, 200) << c.name;
    }
  }
  // A path that is no file: an error, not an endless read.
  absl::StatusOr<openvpn::Usage> usage =
      openvpn::New(config::Config{}, dir)->GetStats();
  EXPECT_FALSE(usage.ok());
  EXPECT_FALSE(usage.status().message().empty());
  std::filesystem::remove_all(dir);
}

// True when the request gets an error status (4xx) or the connection is
// closed without an answer.
::testing::AssertionResult Refused(int port, const std::string& request) {
  Connection c(port);
  if (!c.connected()) return ::testing::AssertionFailure() << "no connection";
  c.Send(request);  // the server may close before it has read everything
  std::optional<Answer> answer = c.Read(false, 5s);
  if (!answer.has_value()) return ::testing::AssertionSuccess();
  if (answer->status >= 400 && answer->status < 500)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "status " << answer->status;
}

TEST(BadInputTest, HttpRequestsAndEvents) {
  Node node;
  // No tick within the test: only events add and remove users.
  ASSERT_TRUE(node.Start({.accounts = 1, .interval = "1h"}))
      << node.tarn().Tail();
  const int port = node.http_port();
  const std::string good =
      "POST /auth?username=user0&password=pass0 HTTP/1.1\r\nHost: t\r\n\r\n";

  static const struct {
    const char* name;
    std::string request;
  } requests[] = {
      {"1 MiB query", "POST /auth?username=" + std::string(1 << 20, 'a') +
                          " HTTP/1.1\r\nHost: t\r\n\r\n"},
      {"no path", "POST  HTTP/1.1\r\nHost: t\r\n\r\n"},
      {"garbage request line",
       std::string("\x00\xff\x13\x10garbage\x7f\r\n\r\n", 15)},
      {"garbage header", "POST /auth HTTP/1.1\r\n\x01\x02\r\n\r\n"},
      {"bad version", "POST /auth HTTP/9.9\r\nHost: t\r\n\r\n"},
  };
  for (const auto& r : requests) {
    EXPECT_TRUE(Refused(port, r.request)) << r.name;
    std::optional<Answer> after = Exchange(port, good);
    ASSERT_TRUE(after.has_value()) << "after " << r.name;
    EXPECT_EQ(after->status, 200) << "after " << r.name;
    EXPECT_EQ(after->body, "*ok*") << "after " << r.name;
  }

  devcache::Server& cache = node.cache();
  const proto::Account skipped = MakeAccount(1);
  const proto::Account added = MakeAccount(2);
  cache.PutAccount(skipped);
  cache.PutAccount(added);
  for (const char* type : {"", "Activate", "activate ", "bogus"})
    cache.SendEvent(type, skipped.hash());
  cache.SendEvent("activate", "");
  cache.SendEvent("deactivate", "");
  cache.SendEvent("activate", added.hash());
  ASSERT_TRUE(WaitUntil([&] { return node.HasUser(added.hash()); }, 5s))
      << node.tarn().Tail();
  EXPECT_FALSE(node.HasUser(skipped.hash()));
  EXPECT_EQ(node.UserCount(), 2u);
  EXPECT_GE(node.tarn().Count({"\"msg\":\"failed to get account\""}), 1u);
  EXPECT_EQ(cache.Subscribers(), 1u);
  EXPECT_TRUE(node.tarn().Running());
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(node.core(i).faults().empty());

  node.tarn().Signal(SIGTERM);
  EXPECT_EQ(node.tarn().Wait(15s), 0) << node.tarn().Err();
}

// An event whose id is no valid UTF-8 is a message the client cannot parse.
// The stream is then of no use: the agent has to drop it and subscribe
// again, or it follows no event ever after.
TEST(BadInputTest, UnparsableEventLeavesEventsFollowed) {
  Node node;
  ASSERT_TRUE(node.Start({.accounts = 1, .interval = "1h"}))
      << node.tarn().Tail();
  devcache::Server& cache = node.cache();
  const proto::Account added = MakeAccount(1);
  cache.PutAccount(added);
  const uint64_t calls = cache.SubscribeCalls();
  cache.SendEvent("activate", std::string("\xff\x00zz", 4));
  EXPECT_TRUE(cache.WaitForSubscribeCalls(calls + 1, 5s))
      << "still waiting on the broken stream\n"
      << node.tarn().Tail();
  ASSERT_TRUE(cache.WaitForSubscribers(1, 5s));
  // The service may still count the broken stream for a moment, and an
  // event sent to it alone is lost; activation is idempotent, so the event
  // is sent again until the new stream has carried it.
  EXPECT_TRUE(WaitUntil(
      [&] {
        cache.SendEvent("activate", added.hash());
        return WaitUntil([&] { return node.HasUser(added.hash()); }, 200ms);
      },
      10s));
  EXPECT_TRUE(node.tarn().Running());
}

// Runs tarn on a configuration file holding `text`; its exit status.
int RunWithConfig(const std::string& text, std::string* err) {
  const std::string path = TempPath("config.yaml");
  std::ofstream(path, std::ios::binary) << text;
  process::Child tarn(Binary(), {"-config", path});
  const int status = tarn.Wait(20s);
  *err = tarn.Err();
  std::filesystem::remove(path);
  return status;
}

TEST(BadInputTest, ConfigFile) {
  static const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"deeply nested sequences",
       "listen: " + std::string(100000, '[') + std::string(100000, ']')},
      {"deeply nested mappings",
       [] {
         std::string text;
         for (int i = 0; i < 100000; ++i) text += "{a: ";
         return text + "1" + std::string(100000, '}');
       }()},
      {"unclosed nesting", "cache: " + std::string(50000, '{')},
      {"huge scalar where a number goes",
       "metrics:\n  trafficRatio: " + std::string(3 << 20, '7') + "x\n"},
      {"huge key", std::string(3 << 20, 'k') + ": 1\n"},
      {"huge anchor alias chain",
       [] {
         std::string text = "a: &a [x, x, x, x, x, x, x, x, x]\n";
         for (char c = 'b'; c <= 'z'; ++c) {
           text += std::string(1, c) + ": &" + c + " [";
           for (int i = 0; i < 9; ++i)
             text += std::string(i ? ", *" : "*") + static_cast<char>(c - 1);
           text += "]\n";
         }
         return text;
       }()},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_EQ(RunWithConfig(c.text, &err), 1) << c.name << "\n" << err;
    // One dated line that says what is wrong, short however big the input.
    EXPECT_THAT(err, ::testing::ContainsRegex(
                         "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} [a-z].*\n"))
        << c.name;
    EXPECT_LT(err.size(), 4096u) << c.name << ": " << err.substr(0, 300);
  }
}

}  // namespace
}  // namespace e2e
