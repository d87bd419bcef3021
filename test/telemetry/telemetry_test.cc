/*
 * Drives one Telemetry object through its reporting calls and checks what it says back, over HTTP
 * on a loopback port and in the text of a scrape. The fixture registers one core endpoint and
 * starts the listener, then each test feeds in events and compares readiness lines, status codes
 * or series values. The readiness test walks one object through a sequence of states, so its steps
 * depend on the order they run in. The counting test makes all its calls first and then compares a
 * single scrape with a table of expected values.
 */
#include "telemetry/telemetry.h"

#include <chrono>
#include <string>

#include "absl/status/status.h"
#include "cache/client/observer.h"
#include "cache/client/outcome.h"
#include "gtest/gtest.h"
#include "http/client.h"
#include "telemetry/scrape.h"

namespace telemetry {
namespace {

using ::http::testing::Exchange;
using ::telemetry::testing::PromtoolAccepts;
using ::telemetry::testing::SeriesValue;
using namespace std::chrono_literals;

// The series labels and readiness lines expected below spell this address out, so a change here
// has to be made there too.
constexpr char kCore[] = "127.0.0.1:10085";

// A telemetry listener on a loopback port, with one core endpoint.
class TelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registered before any request is made, so even the first /readyz answer lists the core.
    core_ = telemetry_.CoreObservers()(0, kCore);
    // Port 0 lets the system pick a free port, which Get() then asks for through port(), so
    // parallel runs do not collide.
    ASSERT_TRUE(telemetry_.Serve("127.0.0.1:0").ok());
  }

  std::optional<::http::testing::Answer> Get(
      const std::string& path, const std::string& method = "GET") {
    // The answer to a HEAD request carries no body even if its headers give a length, so Exchange
    // is told when to expect that.
    return Exchange(telemetry_.port(),
                    method + " " + path + " HTTP/1.1\r\nHost: t\r\n\r\n",
                    method == "HEAD");
  }

  // A missing series reads as -1, which no caller expects, so an absent gauge cannot pass for one
  // that is 0.
  double Value(const std::string& series) {
    return SeriesValue(telemetry_.Scrape(), series).value_or(-1);
  }

  // Every check that counts passes.
  void MakeReady() {
    telemetry_.AuthListening(absl::OkStatus());
    telemetry_.LoadFinished(true);
  }

  Telemetry telemetry_;
  std::shared_ptr<xray::Observer> core_;
};

TEST_F(TelemetryTest, EndpointsAnswer) {
  MakeReady();
  static const struct {
    const char* method;
    const char* path;
    int status;
    const char* type;  // Content-Type
    const char* has;   // in the body
  } cases[] = {
      {"GET", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8",
       "# TYPE tarn_build_info gauge"},
      {"GET", "/healthz", 200, "text/plain; charset=utf-8", "ok"},
      {"GET", "/readyz", 200, "text/plain; charset=utf-8", "[+] listener\n"},
      {"HEAD", "/healthz", 200, "text/plain; charset=utf-8", ""},
      {"POST", "/metrics", 405, "text/plain; charset=utf-8", "Not Allowed"},
      {"DELETE", "/readyz", 405, "text/plain; charset=utf-8", "Not Allowed"},
      {"GET", "/auth", 404, "text/plain; charset=utf-8", "404 page not found"},
      {"GET", "/metrics/", 404, "text/plain; charset=utf-8", "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto answer = Get(c.path, c.method);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->headers["content-type"], c.type);
    // A substring is enough here: "not found" matches inside a longer error text.
    EXPECT_NE(answer->body.find(c.has), std::string::npos) << answer->body;
  }
}

TEST_F(TelemetryTest, ReadinessFollowsTheChecks) {
  // Before the start hook: nothing has happened yet.
  auto answer = Get("/readyz");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 503);
  // The whole body is compared, so the order of the checks and their wording are pinned. A core
  // that has had no request yet counts as up.
  EXPECT_EQ(answer->body,
            "[-] listener: not started\n"
            "[-] load: start-up load not finished\n"
            "[+] core 127.0.0.1:10085\n"
            "[-] cache: event stream down\n");
  EXPECT_EQ(Value("tarn_ready"), 0);

  MakeReady();
  // The cache link is shown but never makes the node unready.
  answer = Get("/readyz");
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(Value("tarn_ready"), 1);

  core_->Ended(xray::Method::kGetStats, absl::StatusCode::kUnavailable, 1ms);
  answer = Get("/readyz");
  EXPECT_EQ(answer->status, 503);
  EXPECT_NE(answer->body.find("[-] core 127.0.0.1:10085: latest request "
                              "failed with UNAVAILABLE\n"),
            std::string::npos)
      << answer->body;
  EXPECT_EQ(Value("tarn_core_up{core=\"127.0.0.1:10085\"}"), 0);

  // A cancelled request says nothing of the core; an answer, even an
  // error, says it is there.
  core_->Ended(xray::Method::kGetStats, absl::StatusCode::kCancelled, 1ms);
  // Still 503: the cancelled request neither clears the earlier UNAVAILABLE nor replaces it.
  EXPECT_EQ(Get("/readyz")->status, 503);
  core_->Ended(xray::Method::kAlterInbound, absl::StatusCode::kNotFound, 1ms);
  EXPECT_EQ(Get("/readyz")->status, 200);
  EXPECT_EQ(Value("tarn_core_up{core=\"127.0.0.1:10085\"}"), 1);

  // A request that ran out of time counts against the core just as an unreachable one does.
  core_->Ended(xray::Method::kGetStats, absl::StatusCode::kDeadlineExceeded,
               10s);
  EXPECT_EQ(Get("/readyz")->status, 503);

  // A failed bind of the /auth listener, and a load without a list.
  Telemetry other;
  // This object has no core observer, so its answer has no core line, and nothing done to
  // telemetry_ above shows in it.
  other.AuthListening(absl::UnavailableError("listen tcp :1: in use"));
  other.LoadFinished(false);
  std::string body;
  // Ready() gives the verdict and the text directly, with no listener running.
  EXPECT_FALSE(other.Ready(&body));
  EXPECT_EQ(body,
            "[-] listener: listen tcp :1: in use\n"
            "[-] load: account list not fetched yet\n"
            "[-] cache: event stream down\n");
  other.AuthListening(absl::OkStatus());
  // A fetched list satisfies the load check although LoadFinished(false) was the last word on the
  // start-up load.
  other.AccountsListed(3, 0);  // a tick fetched the list
  other.WatchEventStream([] { return true; });
  EXPECT_TRUE(other.Ready(&body));
  // The same string is passed a second time and holds only the new lines, so Ready() replaces the
  // text and does not append to it.
  EXPECT_EQ(body, "[+] listener\n[+] load\n[+] cache\n");
}

TEST_F(TelemetryTest, CountsWhatItIsTold) {
  auto cache = telemetry_.CacheObserver();
  cache->Ended(client::Method::kSetUsage, absl::StatusCode::kOk);
  cache->Ended(client::Method::kSetUsage, absl::StatusCode::kOk);
  cache->Ended(client::Method::kGetAccount, absl::StatusCode::kNotFound);
  cache->Resubscribing();
  core_->Ended(xray::Method::kGetStats, absl::StatusCode::kOk, 2ms);
  telemetry_.UsageReported(Source::kCore, absl::OkStatus(), 4096);
  // A plain failure adds to the failed reports only: its 100 bytes show up neither as reported nor
  // as dropped.
  telemetry_.UsageReported(Source::kCore, absl::FailedPreconditionError("no"),
                           100);
  telemetry_.UsageReported(Source::kOpenVPN, absl::OkStatus(), 10);
  // An unknown outcome counts as failed too, which makes two failures for the core, and its 50
  // bytes are the core's whole dropped total.
  telemetry_.UsageReported(
      Source::kCore,
      client::MarkOutcomeUnknown(absl::DeadlineExceededError("late")), 50);
  telemetry_.UsageDropped(Source::kOpenVPN, 7);
  telemetry_.Enforced(Action::kRemove, true);
  telemetry_.StateSaved(true);
  telemetry_.StateSaved(false);
  telemetry_.StateSaved(false);
  telemetry_.StatusRead(true, 5, 2);
  // The failed read leaves the gauges alone: sessions stay at 5 and unauthenticated rows at 2 from
  // the read before.
  telemetry_.StatusRead(false, 0);
  telemetry_.AuthAnswered(true, absl::StatusCode::kOk, 1ms);
  // The code splits the refusals: NOT_FOUND is counted as refused, UNAVAILABLE as an error. All
  // three answers enter the duration count.
  telemetry_.AuthAnswered(false, absl::StatusCode::kNotFound, 1ms);
  telemetry_.AuthAnswered(false, absl::StatusCode::kUnavailable, 1ms);
  telemetry_.EventReceived(Event::kDeactivate);
  telemetry_.AccountsListed(10, 3);
  // The two numbers come out as separate series, 123 for the core and 4.5 for openvpn.
  telemetry_.WatchPending([] { return Pending{123, 4.5}; });
  { auto tick = telemetry_.TickStarted(); }

  static const struct {
    const char* series;
    double value;
  } cases[] = {
      {"tarn_cache_requests_total{code=\"OK\",method=\"SetUsage\"}", 2},
      {"tarn_cache_requests_total{code=\"NOT_FOUND\",method=\"GetAccount\"}",
       1},
      {"tarn_cache_stream_reconnects_total", 1},
      {"tarn_core_requests_total{code=\"OK\",core=\"127.0.0.1:10085\","
       "method=\"GetStats\"}",
       1},
      {"tarn_core_request_duration_seconds_count{method=\"GetStats\"}", 1},
      {"tarn_usage_reports_total{result=\"ok\",source=\"core\"}", 1},
      {"tarn_usage_reports_total{result=\"failed\",source=\"core\"}", 2},
      {"tarn_usage_unknown_outcomes_total{source=\"core\"}", 1},
      {"tarn_usage_unknown_outcomes_total{source=\"openvpn\"}", 0},
      {"tarn_usage_dropped_bytes_total{source=\"core\"}", 50},
      {"tarn_state_saves_total{result=\"ok\"}", 1},
      {"tarn_state_saves_total{result=\"failed\"}", 2},
      {"tarn_usage_reports_total{result=\"ok\",source=\"openvpn\"}", 1},
      {"tarn_usage_reported_bytes_total{source=\"core\"}", 4096},
      {"tarn_usage_dropped_bytes_total{source=\"openvpn\"}", 7},
      {"tarn_usage_pending_bytes{source=\"core\"}", 123},
      {"tarn_usage_pending_bytes{source=\"openvpn\"}", 4.5},
      {"tarn_enforcement_actions_total{action=\"remove\",result=\"ok\"}", 1},
      {"tarn_openvpn_status_reads_total{result=\"ok\"}", 1},
      {"tarn_openvpn_status_reads_total{result=\"failed\"}", 1},
      {"tarn_openvpn_sessions", 5},
      {"tarn_openvpn_unauthenticated_rows", 2},
      {"tarn_auth_requests_total{result=\"accepted\"}", 1},
      {"tarn_auth_requests_total{result=\"refused\"}", 1},
      {"tarn_auth_requests_total{result=\"error\"}", 1},
      {"tarn_auth_request_duration_seconds_count", 3},
      {"tarn_cache_events_total{type=\"deactivate\"}", 1},
      {"tarn_accounts", 10},
      {"tarn_metering_accounts_skipped_total", 3},
      {"tarn_metering_ticks_total", 1},
      {"tarn_metering_tick_duration_seconds_count", 1},
  };
  // Taken after the tick's handle has gone out of scope, so the tick and its duration are both in
  // the text.
  const std::string scrape = telemetry_.Scrape();
  for (const auto& c : cases) {
    // SeriesValue gives an empty optional for a missing line, so the row expecting 0 also proves
    // that its series exists before anything was counted.
    EXPECT_EQ(SeriesValue(scrape, c.series), c.value) << c.series;
  }
  // Codes never seen make no series.
  EXPECT_EQ(SeriesValue(scrape,
                        "tarn_cache_requests_total{code=\"INTERNAL\","
                        "method=\"SetUsage\"}"),
            std::nullopt);
  std::string said;
  EXPECT_TRUE(PromtoolAccepts(scrape, &said)) << said;
}

}  // namespace
}  // namespace telemetry
