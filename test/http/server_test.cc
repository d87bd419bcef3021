// The HTTP server on its own, with a handler whose answers the test holds
// back and hands over when it chooses.
#include "http/server.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "http/client.h"

namespace http::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kRequest[] = "POST /auth HTTP/1.1\r\nHost: x\r\n\r\n";

// Keeps every request's answer function until the test answers it.
class HeldAnswers {
 public:
  Handler handler() {
    return [this](const Request&, Respond respond) {
      {
        std::lock_guard lock(mu_);
        held_.push_back(std::move(respond));
      }
      arrived_.notify_all();
    };
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return arrived_.wait_for(lock, 5s, [&] { return held_.size() >= n; });
  }
  void AnswerAll(unsigned status) {
    std::vector<Respond> held;
    {
      std::lock_guard lock(mu_);
      held.swap(held_);
    }
    for (auto& respond : held) respond(ErrorReply(status, "answer"));
  }

 private:
  std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<Respond> held_;
};

bool WaitUntil(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

Options Short() {
  Options options;
  options.write_timeout = 300ms;
  return options;
}

// One request on a new connection, answered with `status` once the handler
// holds it; the answer as read, empty when none came.
std::optional<Answer> AnsweredExchange(int port, HeldAnswers& answers,
                                       unsigned status) {
  Connection c(port);
  if (!c.Send(kRequest) || !answers.WaitFor(1)) return std::nullopt;
  answers.AnswerAll(status);
  return c.Read();
}

TEST(ServerTest, AnswerInTimeIsWritten) {
  HeldAnswers answers;
  Server server("127.0.0.1:0", answers.handler(), Short());
  ASSERT_TRUE(server.Start().ok());
  auto answer = AnsweredExchange(server.port(), answers, 401);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 401);
  EXPECT_EQ(answer->body, "answer\n");
  EXPECT_TRUE(server.Shutdown(1s).ok());
}

// A lookup that never ends must not hold the connection forever: it closes
// at the write deadline, and the answer that comes later is dropped.
TEST(ServerTest, AnswerThatNeverComesClosesTheConnectionAtTheDeadline) {
  HeldAnswers answers;
  Server server("127.0.0.1:0", answers.handler(), Short());
  ASSERT_TRUE(server.Start().ok());
  Connection c(server.port());
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.Send(kRequest));
  ASSERT_TRUE(answers.WaitFor(1));
  EXPECT_TRUE(c.ClosedWithin(5s));
  const auto took = std::chrono::steady_clock::now() - sent;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  answers.AnswerAll(200);  // too late: nowhere to write

  // The server goes on serving.
  auto answer = AnsweredExchange(server.port(), answers, 200);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

// The work behind an answer learns when nobody waits for it any more: what
// the handler left runs once when the connection closes unanswered, never
// after an answer; the request carries the connection's deadline.
TEST(ServerTest, AConnectionClosedUnansweredStopsTheWorkBehindIt) {
  HeldAnswers answers;
  std::atomic<int> stopped{0};
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> deadlines;
  Handler held = answers.handler();
  Handler handler = [&](const Request& request, Respond respond) {
    {
      std::lock_guard lock(mu);
      deadlines.push_back(request.deadline);
    }
    ASSERT_NE(request.on_close, nullptr);
    *request.on_close = [&stopped] { ++stopped; };
    held(request, std::move(respond));
  };
  Server server("127.0.0.1:0", handler, Short());
  ASSERT_TRUE(server.Start().ok());

  auto answer = AnsweredExchange(server.port(), answers, 200);
  ASSERT_TRUE(answer);
  EXPECT_EQ(stopped, 0);

  Connection c(server.port());
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.Send(kRequest));
  ASSERT_TRUE(answers.WaitFor(1));
  EXPECT_TRUE(c.ClosedWithin(5s));
  EXPECT_TRUE(WaitUntil([&] { return stopped == 1; }));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(deadlines.size(), 2u);
    EXPECT_GE(deadlines[1], sent + 250ms);
    EXPECT_LE(deadlines[1], sent + 300ms + 1s);
  }
  answers.AnswerAll(200);  // too late, and nothing more runs
  EXPECT_TRUE(server.Shutdown(1s).ok());
  EXPECT_EQ(stopped, 1);
}

// The answer speaks the request's version and says when the connection is
// kept against that version's default; a HEAD answer has a length and no
// body.
TEST(ServerTest, AnswersSpeakTheRequestsVersionAndKeepTheConnectionAsAsked) {
  static const struct {
    const char* request;
    const char* status_line;
    const char* connection;  // the header's value; "" when absent
    bool kept;
  } cases[] = {
      {"POST /a HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 401 Unauthorized", "",
       true},
      {"POST /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 401 Unauthorized", "close", false},
      {"POST /a HTTP/1.0\r\n\r\n", "HTTP/1.0 401 Unauthorized", "", false},
      {"POST /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 401 Unauthorized", "keep-alive", true},
      {"HEAD /a HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 401 Unauthorized", "",
       true},
  };
  Server server("127.0.0.1:0",
                [](const Request&, Respond respond) {
                  respond(ErrorReply(401, "no"));
                },
                Short());
  ASSERT_TRUE(server.Start().ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Connection connection(server.port());
    ASSERT_TRUE(connection.Send(c.request));
    const bool head = std::string(c.request).starts_with("HEAD");
    std::optional<Answer> answer = connection.Read(head);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status_line, c.status_line);
    EXPECT_EQ(answer->headers["connection"], c.connection);
    EXPECT_EQ(answer->headers["content-length"], "3");
    EXPECT_EQ(answer->headers["content-type"], "text/plain; charset=utf-8");
    EXPECT_FALSE(answer->headers["date"].empty());
    EXPECT_EQ(answer->body, head ? "" : "no\n");
    if (c.kept) {
      ASSERT_TRUE(connection.Send(c.request));
      EXPECT_TRUE(connection.Read(head));
    } else {
      EXPECT_TRUE(connection.ClosedWithin(2s));
    }
  }
}

// Answers may come after the server is gone (a lookup released at last).
TEST(ServerTest, AnswerAfterTheServerIsGoneIsDropped) {
  HeldAnswers answers;
  {
    Server server("127.0.0.1:0", answers.handler(), Short());
    ASSERT_TRUE(server.Start().ok());
    Connection c(server.port());
    ASSERT_TRUE(c.Send(kRequest));
    ASSERT_TRUE(answers.WaitFor(1));
  }
  answers.AnswerAll(200);
}

TEST(ServerTest, RequestsPastThePendingBoundGet503) {
  HeldAnswers answers;
  Options options = Short();
  options.write_timeout = 5s;
  options.max_pending_requests = 1;
  Server server("127.0.0.1:0", answers.handler(), options);
  ASSERT_TRUE(server.Start().ok());
  Connection first(server.port());
  ASSERT_TRUE(first.Send(kRequest));
  ASSERT_TRUE(answers.WaitFor(1));

  auto refused = Exchange(server.port(), kRequest);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(answers.count(), 1u);

  answers.AnswerAll(200);
  ASSERT_TRUE(first.Read());
  auto answer = AnsweredExchange(server.port(), answers, 200);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

// A request whose request line and headers take `bytes` in all.
std::string RequestOfSize(size_t bytes) {
  std::string head = "POST /auth HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  std::string tail = "\r\n\r\n";
  return head + std::string(bytes - head.size() - tail.size(), 'a') + tail;
}

// 16 KiB for the request line and headers together: an /auth request is
// well under 1 KB, and a connection never buffers more than this.
TEST(ServerTest, HeadersPastTheLimitGet431) {
  HeldAnswers answers;
  Server server("127.0.0.1:0", answers.handler(), Short());
  ASSERT_TRUE(server.Start().ok());
  static const struct {
    size_t bytes;
    int status;
  } cases[] = {
      {1000, 200},
      {(16 << 10) - 1, 200},
      {(16 << 10) + 100, 431},
      {20'000, 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    Connection connection(server.port());
    std::string request = RequestOfSize(c.bytes);
    // The server answers 431 as soon as it has read past the limit; the
    // rest of a long request may then find the connection closed.
    connection.Send(request);
    if (c.status == 200) {
      ASSERT_TRUE(answers.WaitFor(1));
      answers.AnswerAll(200);
    }
    auto answer = connection.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    if (c.status == 431) {
      EXPECT_EQ(answer->body, "431 Request Header Fields Too Large\n");
      EXPECT_TRUE(connection.ClosedWithin(2s));
    }
  }
  EXPECT_EQ(answers.count(), 0u);
}

// Each accepted connection is reported open, and closed once it is gone,
// whoever closed it: the client, or the server at the bound.
TEST(ServerTest, ConnectionsAreReportedOpenAndClosed) {
  HeldAnswers answers;
  std::atomic<int> open{0}, closed{0};
  Options options = Short();
  options.max_connections = 3;
  options.on_open = [&] { ++open; };
  options.on_close = [&] { ++closed; };
  Server server("127.0.0.1:0", answers.handler(), options);
  ASSERT_TRUE(server.Start().ok());
  std::vector<std::unique_ptr<Connection>> connections;
  for (int i = 0; i < 5; ++i) {
    connections.push_back(std::make_unique<Connection>(server.port()));
  }
  // The two oldest made room for the newest.
  EXPECT_TRUE(connections[0]->ClosedWithin(2s));
  EXPECT_TRUE(connections[1]->ClosedWithin(2s));
  auto answer = AnsweredExchange(server.port(), answers, 200);
  ASSERT_TRUE(answer);
  connections.clear();
  const auto counted = [&] { return open == 6 && closed == 6; };
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!counted() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(open, 6);
  EXPECT_EQ(closed, 6);
}

// More idle connections than the bound: each new one closes the one idle
// longest, so accepting goes on and a new request is answered at once.
TEST(ServerTest, AtTheBoundTheOldestIdleConnectionMakesRoom) {
  HeldAnswers answers;
  Options options = Short();
  options.max_connections = 4;
  Server server("127.0.0.1:0", answers.handler(), options);
  ASSERT_TRUE(server.Start().ok());
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 10; ++i) {
    idle.push_back(std::make_unique<Connection>(server.port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  // The six oldest made room for the four newest, oldest first.
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(idle[i]->ClosedWithin(2s)) << i;
  }
  const auto sent = std::chrono::steady_clock::now();
  auto answer = AnsweredExchange(server.port(), answers, 200);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);
  // The newest idle connections are still served.
  ASSERT_TRUE(idle[9]->Send(kRequest));
  ASSERT_TRUE(answers.WaitFor(1));
  answers.AnswerAll(200);
  auto last = idle[9]->Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, 200);
}

// When every connection at the bound waits for an answer, a new one is
// refused at once, and the server goes on accepting.
TEST(ServerTest, AtTheBoundWithNoIdleConnectionTheNewOneIsRefused) {
  HeldAnswers answers;
  Options options = Short();
  options.write_timeout = 5s;
  options.max_connections = 2;
  Server server("127.0.0.1:0", answers.handler(), options);
  ASSERT_TRUE(server.Start().ok());
  Connection first(server.port());
  Connection second(server.port());
  ASSERT_TRUE(first.Send(kRequest) && second.Send(kRequest));
  ASSERT_TRUE(answers.WaitFor(2));
  Connection refused(server.port());
  EXPECT_TRUE(refused.ClosedWithin(2s));
  answers.AnswerAll(200);
  ASSERT_TRUE(first.Read());
  ASSERT_TRUE(second.Read());
  auto answer = AnsweredExchange(server.port(), answers, 200);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

}  // namespace
}  // namespace http::testing
