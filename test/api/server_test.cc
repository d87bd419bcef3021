/*
 * Sends HTTP requests to a running agent over local connections and checks the answer, its headers
 * and how many account lookups it cost. The fixtures store accounts under a hash of name and
 * password before the agent listens, and the tests then stop, restart or slow the account service
 * to reach the outage and shutdown paths. Lookup counts show whether a request got as far as the
 * service, which the status alone cannot tell.
 */
#include <signal.h>

#include <chrono>
#include <future>
#include <string>

#include "api/fixture.h"
#include "api/hash.h"
#include "http/client.h"

namespace api::testing {

using http::testing::Connection;
using http::testing::Exchange;

namespace {

// `extra` must be whole header lines, each ending in CRLF, because the blank line that ends the
// headers is added right behind it. The target is sent as given, without escaping.
std::string Request(const std::string& method, const std::string& target,
                    const std::string& extra = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

class ServerTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    cache_.PutAccount(MakeAccount(AccountHash("good", "pw")));
    // This account and the next two are stored and have the right password, yet must get a 401, so
    // the refusal has to come from what the account holds and not from a failed lookup.
    cache_.PutAccount(MakeAccount(AccountHash("nobooster", "pw"), true, false));
    cache_.PutAccount(MakeAccount(AccountHash("off", "pw"), false, true));
    cache_.PutAccount(MakeAccount(AccountHash("nopass", "pw"), true, true, ""));
    // Name and password are joined by a colon before hashing, so this account also answers to user
    // "a:b" with password "c": both give "a:b:c".
    cache_.PutAccount(MakeAccount(AccountHash("a", "b:c")));
    // Stored under the hash of ":", which is what a POST without credentials in its query looks
    // up.
    cache_.PutAccount(MakeAccount(AccountHash("", "")));
    Make().Listen();
    port_ = agent_->HttpPort();
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against port 0.
    ASSERT_NE(port_, 0);
  }
  int port_ = 0;
};

TEST_F(ServerTest, Answers) {
  static const struct {
    const char* request_method;
    const char* target;
    const char* extra;  // headers and body after the blank line
    int status;
    const char* body;
    // A POST to exactly /auth costs one lookup whether it is accepted or refused; other methods,
    // lower-case "post" included, and other paths cost none.
    int lookups;
  } cases[] = {
      {"POST", "/auth?username=good&password=pw", "", 200, "*ok*", 1},
      {"POST", "/auth?username=g%6Fod&password=pw", "", 200, "*ok*", 1},
      {"POST", "/auth?username=nobooster&password=pw", "", 401,
       "Unauthorized\n", 1},
      {"POST", "/auth?username=off&password=pw", "", 401, "Unauthorized\n", 1},
      {"POST", "/auth?username=nopass&password=pw", "", 401, "Unauthorized\n",
       1},
      {"POST", "/auth?username=good&password=wrong", "", 401, "Unauthorized\n",
       1},
      {"POST", "/auth?username=good&username=other&password=pw", "", 200,
       "*ok*", 1},
      {"POST", "/auth?username=a:b&password=c", "", 200, "*ok*", 1},
      // A pair with a semicolon or a bad escape is skipped.
      {"POST", "/auth?username=good;x&username=good&password=pw", "", 200,
       "*ok*", 1},
      {"POST", "/auth?username=%zz&username=good&password=pw", "", 200, "*ok*",
       1},
      // The body is not read: the lookup is for ":".
      {"POST", "/auth",
       "Content-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 25\r\n\r\nusername=good&password=pw",
       200, "*ok*", 1},
      {"GET", "/auth?username=good&password=pw", "", 200, "", 0},
      {"post", "/auth?username=good&password=pw", "", 200, "", 0},
      {"PUT", "/auth?username=good&password=pw", "", 200, "", 0},
      {"POST", "/auth/?username=good&password=pw", "", 404,
       "404 page not found\n", 0},
      {"POST", "/", "", 404, "404 page not found\n", 0},
      {"GET", "/other", "", 404, "404 page not found\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.request_method) + " " + c.target);
    // The counter runs on through the whole table, so each row is checked by the difference.
    int before = client_->lookups;
    // Request() is not used because it would put the blank line after the body. A row with `extra`
    // brings its own blank line, and one without gets it here.
    std::string request = c.request_method + std::string(" ") + c.target +
                          " HTTP/1.1\r\nHost: x\r\n" +
                          (std::string(c.extra).empty() ? "\r\n" : "") +
                          c.extra;
    auto answer = Exchange(port_, request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
    EXPECT_EQ(client_->lookups - before, c.lookups);
    // The empty 200 given to other methods is left out: its content type is not checked.
    if (c.status != 200 || answer->body == "*ok*") {
      EXPECT_EQ(answer->headers["content-type"], "text/plain; charset=utf-8");
    }
    if (c.status != 200) {
      EXPECT_EQ(answer->headers["x-content-type-options"], "nosniff");
    }
    EXPECT_EQ(answer->headers["content-length"],
              std::to_string(std::string(c.body).size()));
  }
}

// Names that are never wanted, `bytes` of them.
std::string Filler(size_t bytes) {
  std::string names;
  // Stops at the first whole pair that reaches `bytes`, so the result can run slightly over:
  // Filler(1) gives the five bytes "n0=v&". It ends in "&", so credentials can follow directly.
  for (int i = 0; names.size() < bytes; ++i) {
    names += "n" + std::to_string(i) + "=v&";
  }
  return names;
}

// Only the first username and password of a POST are decoded; the query
// can be no longer than the header limit allows.
TEST_F(ServerTest, LongQueriesCostLittle) {
  const std::string credentials = "username=good&password=pw";
  // Leaves over 1,300 bytes of the 16 KiB (16,384) for the request line and the other headers, so
  // these requests are still accepted.
  const std::string filler = Filler(15'000);
  static const struct {
    const char* method;
    bool filler_first;
    int status;
    const char* body;
    int lookups;
  } cases[] = {
      {"POST", true, 200, "*ok*", 1},
      {"POST", false, 200, "*ok*", 1},
      {"GET", true, 200, "", 0},
  };
  for (const auto& c : cases) {
    int before = client_->lookups;
    std::string query =
        c.filler_first ? filler + credentials : credentials + "&" + filler;
    auto answer = Exchange(port_, Request(c.method, "/auth?" + query));
    ASSERT_TRUE(answer) << c.method;
    EXPECT_EQ(answer->status, c.status) << c.method;
    EXPECT_EQ(answer->body, c.body) << c.method;
    EXPECT_EQ(client_->lookups - before, c.lookups) << c.method;
  }
}

// 110,000 names (about 1 MB) are refused after the first 16 KiB are read,
// and a request right behind is answered at once.
TEST_F(ServerTest, AHugeQueryDoesNotDelayOthers) {
  ::signal(SIGPIPE, SIG_IGN);  // the server closes before all is sent
  std::string names;
  for (int i = 0; i < 110'000; ++i) names += "n" + std::to_string(i) + "&";
  Connection flood(port_);
  // The result of Send is not checked, as the connection may be closed while names are still being
  // sent.
  flood.Send(Request("POST", "/auth?" + names + "username=good&password=pw"));
  // The 431 may be lost to the reset of a connection closed with unread
  // bytes; when it arrives, it is a 431.
  if (auto refused = flood.Read()) {
    EXPECT_EQ(refused->status, 431);
  }
  EXPECT_TRUE(flood.ClosedWithin(std::chrono::seconds(5)));
  const auto sent = std::chrono::steady_clock::now();
  auto answer =
      Exchange(port_, Request("POST", "/auth?username=good&password=pw"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "*ok*");
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(1));
  // One lookup in all: the flood ends in valid credentials, but they never reached the service.
  EXPECT_EQ(client_->lookups, 1);
}

TEST_F(ServerTest, HeadGetsAnEmptyAnswerWithoutLookup) {
  auto answer =
      Exchange(port_, Request("HEAD", "/auth?username=good&password=pw"), true);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(client_->lookups, 0);
}

// auth.fallback: while the service cannot be reached, logins are answered
// from the last account list, by the same rules, within its age.
class FallbackTest : public AgentTest {
 protected:
  // The order matters: the setting must be in place before Make, and the list must be loaded while
  // the service is still up, since it is what later logins fall back on.
  void Start(const std::string& fallback) {
    config_.Auth.Fallback = fallback;
    cache_.PutAccount(MakeAccount(AccountHash("good", "pw")));
    cache_.PutAccount(MakeAccount(AccountHash("off", "pw"), false, true));
    cache_.PutAccount(MakeAccount(AccountHash("gone", "pw")));
    Make().Listen();
    agent_->LoadAccounts();
  }
  // Returns 0 when no answer came, which no expected status matches. Both values go into the query
  // unescaped, so they must be plain letters or already encoded.
  int Status(const std::string& user, const std::string& password) {
    auto answer = Exchange(
        agent_->HttpPort(),
        Request("POST", "/auth?username=" + user + "&password=" + password));
    return answer ? answer->status : 0;
  }
};

TEST_F(FallbackTest, AnOutageIsAnsweredFromTheListWithinItsAge) {
  Start("1h");
  cache_.Stop();
  EXPECT_EQ(Status("good", "pw"), 200);
  EXPECT_EQ(Status("good", "wrong"), 401);
  EXPECT_EQ(Status("off", "pw"), 401);
  EXPECT_EQ(Status("nobody", "pw"), 401);
  // Four logins in one outage, but the switch to the list is logged once.
  EXPECT_EQ(log_.Count("answering logins from the account list", {}, "INFO"),
            1);
  // The service back: its answers again, and a later outage is told anew.
  ASSERT_TRUE(cache_.Start(cache_.target()).ok());
  // Removed from the service but not from the agent's list, which is not loaded again here. From
  // now on a 401 for "gone" means the service answered, and a 200 means the list did.
  ASSERT_TRUE(cache_.RemoveAccount(AccountHash("gone", "pw")));
  // Once the link is back, NOT_FOUND is the answer: never overridden.
  bool refused = false;
  // The client may need a while to reconnect, and until then the list can still answer 200, so the
  // login is repeated for up to 10 seconds.
  for (auto end = std::chrono::steady_clock::now() + 10s;
       !refused && std::chrono::steady_clock::now() < end;) {
    refused = Status("gone", "pw") == 401;
    if (!refused) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(refused);
  cache_.Stop();
  EXPECT_EQ(Status("gone", "pw"), 200);  // the list still holds it
  // One line for each of the two outages.
  EXPECT_EQ(log_.Count("answering logins from the account list"), 2);
}

TEST_F(FallbackTest, BeyondItsAgeOrOffTheListDoesNotAnswer) {
  // With "1ns" the list is already too old at the first login; "0" and "" turn the fallback off.
  for (const char* fallback : {"1ns", "0", ""}) {
    SCOPED_TRACE(fallback);
    Start(fallback);
    cache_.Stop();
    EXPECT_EQ(Status("good", "pw"), 401);
    EXPECT_EQ(log_.Count("answering logins from the account list"), 0);
    // The next round loads its list from the service, so it must be up again before Start, and the
    // old agent is dropped before a new one is made.
    ASSERT_TRUE(cache_.Start(cache_.target()).ok());
    agent_.reset();
  }
}

TEST_F(ServerTest, CacheServiceDownRefusesEveryone) {
  // This test loads no account list, so an outage gives the same 401 as a wrong password.
  cache_.Stop();
  auto answer =
      Exchange(port_, Request("POST", "/auth?username=good&password=pw"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 401);
  EXPECT_EQ(answer->body, "Unauthorized\n");
}

TEST_F(ServerTest, KeepsTheConnectionForTheNextRequest) {
  Connection c(port_);
  // Both requests leave in one send, before any answer is read. The different statuses, 200 then
  // 401, show that the answers come back in request order.
  ASSERT_TRUE(c.Send(Request("POST", "/auth?username=good&password=pw") +
                     Request("POST", "/auth?username=off&password=pw")));
  auto first = c.Read();
  auto second = c.Read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(second->status, 401);
}

TEST_F(ServerTest, OversizedHeadersAreRefused) {
  // 2 << 20 is 2 MiB, far beyond the 16 KiB limit.
  std::string big = "X-Big: " + std::string(2 << 20, 'a') + "\r\n";
  Connection c(port_);
  c.Send(Request("POST", "/auth?username=good&password=pw", big));
  auto answer = c.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 431);
  EXPECT_EQ(client_->lookups, 0);
}

TEST_F(ServerTest, ShutdownAnswersTheRequestInFlight) {
  // Holds the lookup open long enough for Close to begin while the request is unanswered.
  cache_.SetFault("GetAccount", devcache::Fault::Delay(300ms));
  Connection c(port_);
  ASSERT_TRUE(c.Send(Request("POST", "/auth?username=good&password=pw")));
  // Waits until the lookup has started. Without this, Close could run before the server had read
  // the request, and there would be nothing in flight to test.
  for (auto end = std::chrono::steady_clock::now() + 5s;
       client_->lookups == 0 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::yield();
  }
  ASSERT_EQ(client_->lookups, 1);
  // Close runs on its own thread so that this one can read the answer while the shutdown is under
  // way.
  auto closed = std::async(std::launch::async, [&] { return agent_->Close(); });
  auto answer = c.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "*ok*");
  EXPECT_EQ(answer->headers["connection"], "close");
  EXPECT_TRUE(closed.get().ok());
  EXPECT_EQ(log_.Count("failed to gracefully shutdown the server"), 0);
  EXPECT_TRUE(core_->closed());
}

TEST_F(ServerTest, ShutdownClosesIdleConnectionsAtOnce) {
  Connection c(port_);
  ASSERT_TRUE(c.Send(Request("GET", "/auth")));
  // Once its answer is read, the connection is open with no request pending, which is the idle
  // state this test needs.
  ASSERT_TRUE(c.Read());
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(agent_->Close().ok());
  EXPECT_TRUE(c.ClosedWithin(1s));
  // The one second covers both Close and the client seeing its connection end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // The listener is gone too, so a new connection fails.
  EXPECT_FALSE(Connection(port_).connected());
}

TEST_F(ServerTest, AddressInUseIsLoggedAndTheAgentGoesOn) {
  // The fixture's agent already holds this port, so the second agent cannot bind it.
  config_.Listen = "127.0.0.1:" + std::to_string(port_);
  auto other = std::make_shared<Agent>(
      Params{
          std::make_shared<CountingClient>(client::New(config_.Cache, logger_)),
          config_, logger_, nullptr},
      nullptr, openvpn::New(config_, status_path_), Agent::Options{});
  other->Listen();
  // Both agents write to the same log: one line from SetUp and one from the second agent, which
  // logs it even though its listener fails.
  EXPECT_EQ(log_.Count("[ingress] receive incoming requests", {}, "INFO"), 2);
  EXPECT_EQ(log_.Count("failed to start listener", {}, "ERROR"), 1);
  // An agent that never got its listener must still close without an error.
  EXPECT_TRUE(other->Close().ok());
}

}  // namespace
}  // namespace api::testing
