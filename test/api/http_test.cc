// The HTTP server on its own, with a handler whose answers the test holds
// back and hands over when it chooses.
#include "api/http.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "api/http_client.h"
#include "gtest/gtest.h"

namespace api::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kRequest[] = "POST /auth HTTP/1.1\r\nHost: x\r\n\r\n";

// Keeps every request's answer function until the test answers it.
class HeldAnswers {
 public:
  HttpHandler handler() {
    return [this](const HttpRequest&, HttpRespond respond) {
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
    std::vector<HttpRespond> held;
    {
      std::lock_guard lock(mu_);
      held.swap(held_);
    }
    for (auto& respond : held) respond(ErrorReply(status, "answer"));
  }

 private:
  std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<HttpRespond> held_;
};

HttpOptions Short() {
  HttpOptions options;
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

TEST(HttpServerTest, AnswerInTimeIsWritten) {
  HeldAnswers answers;
  HttpServer server("127.0.0.1:0", answers.handler(), Short());
  ASSERT_TRUE(server.Start().ok());
  auto answer = AnsweredExchange(server.port(), answers, 401);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 401);
  EXPECT_EQ(answer->body, "answer\n");
  EXPECT_TRUE(server.Shutdown(1s).ok());
}

// A lookup that never ends must not hold the connection forever: it closes
// at the write deadline, and the answer that comes later is dropped.
TEST(HttpServerTest, AnswerThatNeverComesClosesTheConnectionAtTheDeadline) {
  HeldAnswers answers;
  HttpServer server("127.0.0.1:0", answers.handler(), Short());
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

// Answers may come after the server is gone (a lookup released at last).
TEST(HttpServerTest, AnswerAfterTheServerIsGoneIsDropped) {
  HeldAnswers answers;
  {
    HttpServer server("127.0.0.1:0", answers.handler(), Short());
    ASSERT_TRUE(server.Start().ok());
    Connection c(server.port());
    ASSERT_TRUE(c.Send(kRequest));
    ASSERT_TRUE(answers.WaitFor(1));
  }
  answers.AnswerAll(200);
}

TEST(HttpServerTest, RequestsPastThePendingBoundGet503) {
  HeldAnswers answers;
  HttpOptions options = Short();
  options.write_timeout = 5s;
  options.max_pending_requests = 1;
  HttpServer server("127.0.0.1:0", answers.handler(), options);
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

}  // namespace
}  // namespace api::testing
