// Telemetry of the real binary: metric values after a scripted run,
// readiness through a core outage, promtool's check of the exposition, and
// a real Prometheus server scraping the node.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "e2e/node.h"
#include "gtest/gtest.h"
#include "http/client.h"
#include "telemetry/scrape.h"

namespace e2e {
namespace {

using ::http::testing::Answer;
using ::http::testing::Exchange;
using ::telemetry::testing::PromtoolAccepts;
using ::telemetry::testing::SeriesValue;

// An absolute path, so the existence check and the launch below look at the same file and PATH
// plays no part.
constexpr char kPrometheus[] = "/usr/bin/prometheus";

// Each call opens a connection of its own and gives no value when connecting, sending or reading
// fails. The reader takes the body's length from Content-Length, so a target must be answered with
// that header.
std::optional<Answer> Get(int port, const std::string& target) {
  return Exchange(
      port,
      "GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
}

// Any failure gives empty text instead of an error, so callers that poll simply try again.
std::string Scrape(int port) {
  auto answer = Get(port, "/metrics");
  return answer && answer->status == 200 ? answer->body : "";
}

// A series without a value reads as -1. That keeps it apart from a real 0, so waiting for "== 0"
// cannot pass on a missing series.
double Value(int port, const std::string& series) {
  return SeriesValue(Scrape(port), series).value_or(-1);
}

// Without an answer the status is 0 and `body` keeps its former text, so a failure message can
// still show the last answer received.
int ReadyStatus(int port, std::string* body = nullptr) {
  auto answer = Get(port, "/readyz");
  if (!answer) return 0;
  if (body != nullptr) *body = answer->body;
  return answer->status;
}

// User and password go into the query unescaped, so they must consist of characters that are valid
// in a URL.
int Auth(int port, const std::string& user, const std::string& password) {
  auto answer =
      Exchange(port, "POST /auth?username=" + user + "&password=" + password +
                         " HTTP/1.1\r\nHost: t\r\n\r\n");
  return answer ? answer->status : 0;
}

TEST(TelemetryTest, MetricsAndReadinessFollowAScriptedRun) {
  Node node;
  Node::Options options;
  // The thresholds of 8 below correspond to one report for each account.
  options.accounts = 8;
  options.core_timeout = "1s";
  options.telemetry = true;
  ASSERT_TRUE(node.Start(options)) << node.tarn().Tail();
  const int port = node.telemetry_port();
  auto healthz = Get(port, "/healthz");
  ASSERT_TRUE(healthz.has_value());
  EXPECT_EQ(healthz->status, 200);

  // Ready once the start-up load has ended; reports go through.
  EXPECT_TRUE(WaitUntil([&] { return ReadyStatus(port) == 200; }, 10s));
  const std::string ok =
      "tarn_usage_reports_total{result=\"ok\",source=\"core\"}";
  // Ticks go on while the test polls, so the counter may already be past 8 when it is read; an
  // exact match could be missed.
  EXPECT_TRUE(WaitUntil([&] { return Value(port, ok) >= 8; }, 10s));
  EXPECT_TRUE(
      WaitUntil([&] { return Value(port, "tarn_cache_stream_up") == 1; }, 10s));
  EXPECT_EQ(Value(port, "tarn_accounts"), 8);
  // A tick ends when its last account's work (the addition after the
  // report) has ended, a little after the reports.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return Value(port, "tarn_metering_tick_duration_seconds_count") >= 1;
      },
      10s));
  const std::string core0 = "{code=\"OK\",core=\"" + node.core(0).target() +
                            "\",method=\"AlterInbound\"}";
  // Read once, without waiting: the tick awaited above ends only after its additions, so their
  // requests have been counted.
  EXPECT_GE(Value(port, "tarn_core_requests_total" + core0), 1) << Scrape(port);

  // Reports refused by the service are counted as failed.
  node.cache().SetFault(
      "SetUsage",
      devcache::Fault::Error(grpc::StatusCode::FAILED_PRECONDITION, "refused"));
  EXPECT_TRUE(WaitUntil(
      [&] {
        return Value(port,
                     "tarn_usage_reports_total{result=\"failed\",source="
                     "\"core\"}") >= 8 &&
               Value(port,
                     "tarn_cache_requests_total{code=\"FAILED_PRECONDITION\","
                     "method=\"SetUsage\"}") >= 8;
      },
      10s));
  node.cache().ClearFaults();
  EXPECT_TRUE(WaitUntil(
      [&] {
        return Value(port, "tarn_usage_pending_bytes{source=\"core\"}") == 0;
      },
      10s));

  // /auth answers by result.
  EXPECT_EQ(Auth(node.http_port(), "user0", "pass0"), 200);
  EXPECT_EQ(Auth(node.http_port(), "user0", "wrong"), 401);
  EXPECT_EQ(Auth(node.http_port(), "user1", "wrong"), 401);
  // One scrape serves the three counts and promtool, so all of them judge the same text.
  const std::string scrape = Scrape(port);
  EXPECT_EQ(
      SeriesValue(scrape, "tarn_auth_requests_total{result=\"accepted\"}"), 1);
  EXPECT_EQ(SeriesValue(scrape, "tarn_auth_requests_total{result=\"refused\"}"),
            2);
  // One accepted and two refused requests make 3; another Auth call before the scrape would change
  // these exact counts.
  EXPECT_EQ(SeriesValue(scrape, "tarn_auth_request_duration_seconds_count"), 3);
  std::string said;
  EXPECT_TRUE(PromtoolAccepts(scrape, &said)) << said;

  // A core that stops answering makes the node unready until it is back.
  coresim::Server& core = node.CoreOf(MakeAccount(0).hash());
  const std::string line = "[-] core " + core.target() + ": ";
  core.Stop();
  std::string body;
  EXPECT_TRUE(WaitUntil(
      [&] {
        // The status is tested first, so `body` is searched only when this poll has filled it. The
        // core's own line must be there too, since 503 alone does not tell which core is down.
        return ReadyStatus(port, &body) == 503 &&
               body.find(line) != std::string::npos;
      },
      10s))
      << body;
  EXPECT_EQ(Value(port, "tarn_core_up{core=\"" + core.target() + "\"}"), 0);
  EXPECT_EQ(Value(port, "tarn_ready"), 0);
  ASSERT_TRUE(core.Start().ok());
  EXPECT_TRUE(WaitUntil([&] { return ReadyStatus(port, &body) == 200; }, 15s))
      << body;
  EXPECT_EQ(Value(port, "tarn_ready"), 1);
}

TEST(TelemetryTest, PrometheusScrapesTheNode) {
  // CI installs the package (scripts/install-deps): a missing server fails.
  ASSERT_TRUE(std::filesystem::exists(kPrometheus))
      << kPrometheus << " is missing: run scripts/install-deps";
  Node node;
  Node::Options options;
  options.telemetry = true;
  ASSERT_TRUE(node.Start(options)) << node.tarn().Tail();

  const std::string dir = node.dir() + "/prometheus";
  std::filesystem::create_directories(dir);
  // The stream is a temporary: it is flushed and closed at the end of this statement, before
  // Prometheus starts and reads the file.
  std::ofstream(dir + "/prometheus.yml")
      << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
      << "scrape_configs:\n  - job_name: tarn\n    static_configs:\n"
      << "      - targets: ['127.0.0.1:" << node.telemetry_port() << "']\n";
  // Chosen beforehand because both the command line and the queries need the port.
  const int web = FreePort();
  process::Child prometheus(kPrometheus,
                     {"--config.file=" + dir + "/prometheus.yml",
                      "--storage.tsdb.path=" + dir + "/data",
                      "--web.listen-address=127.0.0.1:" + std::to_string(web)});

  std::string up;
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto answer = Get(web, "/api/v1/query?query=up");
        if (!answer) return false;
        up = answer->body;
        // Prometheus sets `up` to 1 after a successful scrape and to 0 after a failed one. A
        // sample is written as a time and a quoted value, such as [12.5,"1"], so the closing part
        // tells 1 from 0.
        return up.find("\"job\":\"tarn\"") != std::string::npos &&
               up.find(",\"1\"]") != std::string::npos;
      },
      30s))
      << up << prometheus.Err();
  auto info = Get(web, "/api/v1/query?query=tarn_build_info");
  ASSERT_TRUE(info.has_value());
  // A query that finds no series still succeeds with an empty result, so the body is searched for
  // the metric's name.
  EXPECT_NE(info->body.find("\"__name__\":\"tarn_build_info\""),
            std::string::npos)
      << info->body;
  // Prometheus shuts down in order on SIGTERM, so an exit status of 0 is expected.
  prometheus.Signal(SIGTERM);
  EXPECT_EQ(prometheus.Wait(10s), 0) << prometheus.Err();
}

}  // namespace
}  // namespace e2e
