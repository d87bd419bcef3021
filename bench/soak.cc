// Soak: every load of a node at once, for a long time, printing the agent's
// resident memory as it goes. 3,000 accounts, a 1 s metering interval with
// traffic on every account, 200 deactivate/activate pairs every 2 s, and
// /auth at 100 requests a second. A curve that keeps rising is a leak or an
// allocator that keeps what bursts took.
//
//   bench_soak [--minutes M] [--every S] [--tarn PATH] [--loads L]
//
// Defaults: 30 minutes, a line every 10 s, the build tree's tarn, and
// every load ("traffic,events,auth"; name fewer to tell which one grows).
// The load "held-auth" (not in the default) is a burst instead: at 60 s and
// every 5 minutes after, a hanging cache service holds 4,096 /auth lookups
// and then recovers (see held_auth.h).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_split.h"
#include "held_auth.h"
#include "node.h"
#include "process/child.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
  int minutes = 30;
  int every = 10;
  std::string tarn = TARN_DEFAULT_BINARY;
  // Which loads run: any of "traffic", "events", "auth", "held-auth",
  // comma-separated.
  std::string loads = "traffic,events,auth";
};

// Lookups the held-/auth case holds at once: the agent's bound on open
// /auth connections and on unanswered requests.
constexpr size_t kHeldLookups = 4096;

// One POST /auth on a connection of its own; true when "*ok*" came back.
bool Authenticate(int port, const Account& account) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string request = "POST /auth?username=" + account.username +
                          "&password=" + account.password +
                          " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (write(fd, request.data(), request.size()) ==
        static_cast<ssize_t>(request.size())) {
      std::string answer;
      char chunk[1024];
      ssize_t n;
      while ((n = read(fd, chunk, sizeof chunk)) > 0) answer.append(chunk, n);
      ok = answer.find("*ok*") != std::string::npos;
    }
  }
  close(fd);
  return ok;
}

// Runs `step` every `period` until `stop`.
std::thread Every(std::chrono::milliseconds period, std::atomic<bool>& stop,
                  std::function<void()> step) {
  return std::thread([period, &stop, step = std::move(step)] {
    for (auto next = Clock::now(); !stop; next += period) {
      step();
      std::this_thread::sleep_until(next + period);
    }
  });
}

int Run(const Settings& settings) {
  const std::vector<Account> accounts = MakeAccounts(3000);
  auto cache = StartCache(accounts);
  auto cores = StartCores();
  auto port = FreePort();
  if (!cache.ok() || !cores.ok() || !port.ok()) {
    std::fprintf(stderr, "cannot start the simulated node\n");
    return 1;
  }
  char pattern[] = "/tmp/tarn-soak-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  auto config = WriteConfig(dir, (*cache)->target(), *cores,
                            "127.0.0.1:" + std::to_string(*port),
                            std::chrono::seconds(1));
  // Telemetry on a port of its own, to watch the run from outside.
  auto telemetry = FreePort();
  if (config.ok() && telemetry.ok()) {
    std::ofstream(*config, std::ios::app)
        << "telemetry:\n  listen: 127.0.0.1:" << *telemetry << "\n";
  }
  if (!config.ok() || !telemetry.ok()) {
    std::fprintf(stderr, "cannot start tarn\n");
    return 1;
  }
  process::Options options;
  options.output_file = dir + "/tarn.log";
  process::Child tarn(settings.tarn, {"-config", *config}, options);
  if (!tarn.status().ok()) {
    std::fprintf(stderr, "cannot start tarn\n");
    return 1;
  }
  std::printf("work directory %s\ntelemetry http://127.0.0.1:%d/metrics\n",
              dir.c_str(), *telemetry);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> auth_ok{0}, auth_failed{0};
  size_t turn = 0;
  std::vector<std::thread> loads;
  const std::vector<std::string> named = absl::StrSplit(settings.loads, ',');
  auto wanted = [&](const std::string& load) {
    return std::find(named.begin(), named.end(), load) != named.end();
  };
  if (wanted("traffic")) {
    loads.push_back(Every(std::chrono::milliseconds(1000), stop,
                          [&] { GiveTraffic(*cores, accounts); }));
  }
  if (wanted("events")) {
    loads.push_back(Every(std::chrono::milliseconds(2000), stop, [&] {
      for (int i = 0; i < 200; ++i) {
        const std::string& hash =
            accounts[(turn + i) % accounts.size()].account.hash();
        (*cache)->SendEvent("deactivate", hash);
        (*cache)->SendEvent("activate", hash);
      }
      turn += 200;
    }));
  }
  size_t next_auth = 0;
  if (wanted("auth")) {
    loads.push_back(Every(std::chrono::milliseconds(10), stop, [&] {
      const Account& account = accounts[next_auth++ % accounts.size()];
      (Authenticate(*port, account) ? auth_ok : auth_failed)++;
    }));
  }
  if (wanted("held-auth")) {
    loads.push_back(std::thread([&] {
      auto at = Clock::now() + std::chrono::seconds(60);
      for (; !stop; at += std::chrono::minutes(5)) {
        while (!stop && Clock::now() < at) {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (stop) break;
        RunHeldAuth(**cache, *port, accounts, tarn.pid(), kHeldLookups);
      }
    }));
  }
  std::printf("%8s %10s %10s %10s %10s\n", "seconds", "rss_mib", "reports",
              "auth_ok", "auth_bad");
  const auto start = Clock::now();
  const auto end = start + std::chrono::minutes(settings.minutes);
  for (auto at = start; at <= end && tarn.Running();
       at += std::chrono::seconds(settings.every)) {
    std::this_thread::sleep_until(at);
    std::printf("%8.0f %10.1f %10llu %10llu %10llu\n",
                std::chrono::duration<double>(Clock::now() - start).count(),
                RssMiB(tarn.pid()),
                static_cast<unsigned long long>((*cache)->ReportCount()),
                static_cast<unsigned long long>(auth_ok.load()),
                static_cast<unsigned long long>(auth_failed.load()));
    std::fflush(stdout);
  }
  stop = true;
  for (auto& load : loads) load.join();
  bool running = tarn.Running();
  tarn.Stop();
  return running ? 0 : 1;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  bench::Settings settings;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--minutes") {
      settings.minutes = std::atoi(argv[i + 1]);
    } else if (flag == "--every") {
      settings.every = std::atoi(argv[i + 1]);
    } else if (flag == "--tarn") {
      settings.tarn = argv[i + 1];
    } else if (flag == "--loads") {
      settings.loads = argv[i + 1];
    } else {
      std::fprintf(stderr,
                   "usage: bench_soak [--minutes M] [--every S] [--tarn PATH] "
                   "[--loads L]\n");
      return 2;
    }
  }
  return bench::Run(settings);
}
