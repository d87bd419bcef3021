// A restart of the agent against warm cores: how many requests it sends
// and how long it takes to be ready again, against cores that cannot tell
// what they hold (Xray 1.8.1: every user is added again) and cores that
// can (26.7.28: listed, only what is missing is sent).
//
//   bench_restart [--accounts 100000] [--tarn PATH]
//
// Prints one row per release; fails when the agent is not ready, a user is
// missing after the restart, or the log holds an unexpected error line.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "absl/strings/str_cat.h"
#include "checks.h"
#include "node.h"
#include "process/child.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using coresim::Method;
namespace http = boost::beast::http;

// The agent's readiness: its telemetry's /readyz answers 200 once the
// start-up load has ended.
bool Ready(int port) {
  try {
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    boost::beast::tcp_stream stream(io);
    stream.connect(resolver.resolve("127.0.0.1", std::to_string(port)));
    http::request<http::empty_body> request(http::verb::get, "/readyz", 11);
    request.set(http::field::host, "127.0.0.1");
    http::write(stream, request);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    return response.result() == http::status::ok;
  } catch (const std::exception&) {
    return false;  // not listening yet
  }
}

// Seconds from the spawn until ready; negative when it never got there.
double StartAndTime(std::optional<process::Child>& tarn,
                    const std::vector<std::string>& argv,
                    const std::string& log, int telemetry) {
  const Clock::time_point start = Clock::now();
  process::Options options;
  options.output_file = log;
  options.stdin_from_null = true;
  tarn.emplace(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()),
               options);
  if (!tarn->status().ok()) return -1;
  while (!Ready(telemetry)) {
    if (Clock::now() - start > std::chrono::minutes(5) || !tarn->Running()) {
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

uint64_t Sent(const Cores& cores) {
  uint64_t total = 0;
  for (Method method :
       {Method::kAddInbound, Method::kRemoveInbound, Method::kAlterInbound,
        Method::kGetInboundUsers, Method::kListInbounds}) {
    total += Count(cores, method);
  }
  return total;
}

// One release: a first start fills the cores; the restart is measured.
bool RunRelease(const std::string& binary, const std::vector<Account>& accounts,
                coresim::Version version) {
  auto cache = StartCache(accounts);
  auto cores = StartCores(version);
  auto listen = FreePort();
  auto telemetry = FreePort();
  if (!cache.ok() || !cores.ok() || !listen.ok() || !telemetry.ok()) {
    std::fprintf(stderr, "cannot start the simulated node\n");
    return false;
  }
  char pattern[] = "/tmp/tarn-restart-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  // No tick within the run: only the load's requests are counted.
  auto config = WriteConfig(dir, (*cache)->target(), *cores,
                            "127.0.0.1:" + std::to_string(*listen),
                            std::chrono::seconds(3600));
  if (!config.ok()) return false;
  std::ofstream(*config, std::ios::app)
      << "telemetry:\n  listen: 127.0.0.1:" << *telemetry << "\n";
  const std::vector<std::string> argv = {binary, "-config", *config};
  std::optional<process::Child> tarn;
  const double first = StartAndTime(tarn, argv, dir + "/first.log", *telemetry);
  if (first < 0 || !AllPresent(*cores, accounts)) {
    std::fprintf(stderr, "the first start did not load; see %s\n", dir.c_str());
    return false;
  }
  if (tarn->Stop() != 0) {
    std::fprintf(stderr, "the agent did not stop cleanly; see %s\n",
                 dir.c_str());
    return false;
  }
  const uint64_t before = Sent(*cores);
  const double seconds =
      StartAndTime(tarn, argv, dir + "/restart.log", *telemetry);
  const uint64_t requests = Sent(*cores) - before;
  const Findings errors = UnexpectedErrors(dir + "/restart.log");
  const bool present = AllPresent(*cores, accounts);
  tarn->Stop();
  std::printf("| %s | %zu | %.2f | %llu | %.2f |\n",
              coresim::VersionText(version).c_str(), accounts.size(), first,
              static_cast<unsigned long long>(requests), seconds);
  if (seconds < 0 || !present || errors.count > 0) {
    std::fprintf(stderr,
                 "restart failed (ready %s, users %s, %zu error "
                 "lines%s%s); see %s\n",
                 seconds < 0 ? "never" : "yes", present ? "all" : "missing",
                 errors.count, errors.first.empty() ? "" : ": ",
                 errors.first.empty() ? "" : errors.first[0].c_str(),
                 dir.c_str());
    return false;
  }
  return true;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  size_t n = 100000;
  std::string binary = TARN_DEFAULT_BINARY;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--accounts") {
      n = std::strtoul(argv[i + 1], nullptr, 10);
    } else if (flag == "--tarn") {
      binary = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: bench_restart [--accounts N] [--tarn P]\n");
      return 2;
    }
  }
  const std::vector<bench::Account> accounts = bench::MakeAccounts(n);
  std::printf(
      "| cores' release | accounts | first start s | restart "
      "requests | restart s |\n|---|---|---|---|---|\n");
  bool ok = true;
  for (coresim::Version version :
       {coresim::Version{1, 8, 1}, coresim::Version{26, 7, 28}}) {
    ok = bench::RunRelease(binary, accounts, version) && ok;
  }
  return ok ? 0 : 1;
}
