// bench_agent: measures the tarn agent against a simulated node (the
// development cache service and two simulated cores, in this process) and
// prints each figure beside the floor that a minimal client reaches with
// the same requests.
//
//   bench_agent [--accounts 1000,10000] [--tarn PATH] [--auth-seconds 10]
//               [--interval 2] [--threads 32,64] [--window 64,256]
//               [--keep] [--batch] [--tls] [--telemetry HOST:PORT]
//
// --batch runs the agent with metrics.batchStats and metrics.resync, against
// the floor of their requests (one QueryStats and one GetSysStats per core,
// one SetUsage per account).
//
// --tls runs the agent a second time per size, over a mutual-TLS cache link
// (certificates made with openssl in the work directory), and prints its
// figures beside the plaintext run's.
#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "agent_run.h"
#include "devcache/certs.h"
#include "floors.h"
#include "node.h"
#include "table.h"

namespace bench {
namespace {

struct Options {
  std::vector<size_t> accounts = {1000, 10000};
  std::string tarn = TARN_DEFAULT_BINARY;
  int auth_seconds = 10;
  int interval_seconds = 2;
  FloorSettings floor;
  bool keep = false;
  bool batch = false;
  bool tls = false;
  std::string telemetry;  // the agent's telemetry.listen; empty: none
};

// The files of a mutual-TLS cache link: the service's and the agent's.
struct LinkFiles {
  devcache::TLSFiles service;
  std::string agent_keys;  // the agent's cache.tls lines
};

absl::StatusOr<LinkFiles> MakeLinkFiles(const std::string& dir) {
  absl::StatusOr<devcache::Pem> ca = devcache::MakeCA(dir, "ca");
  if (!ca.ok()) return ca.status();
  absl::StatusOr<devcache::Pem> service =
      devcache::MakeCert(dir, "service", *ca, "DNS:localhost,IP:127.0.0.1");
  if (!service.ok()) return service.status();
  absl::StatusOr<devcache::Pem> agent =
      devcache::MakeCert(dir, "agent", *ca, "");
  if (!agent.ok()) return agent.status();
  return LinkFiles{{service->cert, service->key, ca->cert},
                   absl::StrCat("    ca: ", ca->cert, "\n    cert: ",
                                agent->cert, "\n    key: ", agent->key, "\n")};
}

// A comma-separated list of positive numbers.
template <typename T>
bool ParseList(const std::string& text, std::vector<T>* list) {
  list->clear();
  for (absl::string_view part : absl::StrSplit(text, ',')) {
    T n = 0;
    if (!absl::SimpleAtoi(part, &n) || n <= 0) return false;
    list->push_back(n);
  }
  return !list->empty();
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--keep") {
      options->keep = true;
      continue;
    }
    if (flag == "--batch") {
      options->batch = true;
      continue;
    }
    if (flag == "--tls") {
      options->tls = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    bool ok = true;
    if (flag == "--accounts") {
      ok = ParseList(value, &options->accounts);
    } else if (flag == "--tarn") {
      options->tarn = value;
    } else if (flag == "--auth-seconds") {
      ok = absl::SimpleAtoi(value, &options->auth_seconds) &&
           options->auth_seconds > 0;
    } else if (flag == "--interval") {
      ok = absl::SimpleAtoi(value, &options->interval_seconds) &&
           options->interval_seconds > 0;
    } else if (flag == "--telemetry") {
      options->telemetry = value;
    } else if (flag == "--threads") {
      ok = ParseList(value, &options->floor.threads);
    } else if (flag == "--window") {
      ok = ParseList(value, &options->floor.windows);
    } else {
      ok = false;
    }
    if (!ok) return false;
  }
  return true;
}

// Floors first, on their own cores, then the agent, then the /auth floor,
// so that neither side runs while the other is measured.
// The agent once more over a mutual-TLS link, against a service of its own.
absl::StatusOr<AgentFigures> MeasureOverTLS(
    const std::vector<Account>& accounts, AgentSettings settings) {
  settings.dir += "/tls";
  std::filesystem::create_directories(settings.dir);
  absl::StatusOr<LinkFiles> files = MakeLinkFiles(settings.dir);
  if (!files.ok()) return files.status();
  auto cache = StartCache(accounts, files->service);
  if (!cache.ok()) return cache.status();
  settings.cache_tls = files->agent_keys;
  return MeasureAgent(accounts, **cache, settings);
}

absl::Status RunOne(size_t n, const Options& options, const std::string& dir) {
  Figures figures;
  figures.accounts = n;
  figures.batch = options.batch;
  figures.load_average = LoadAverage();
  std::vector<Account> accounts = MakeAccounts(n);
  auto cache = StartCache(accounts);
  if (!cache.ok()) return cache.status();
  {
    Cores loaded;
    auto load = FloorLoad(accounts, options.floor, &loaded);
    if (!load.ok()) return load.status();
    figures.load_floor = std::move(*load);
    auto tick =
        options.batch
            ? FloorBatchTick(accounts, loaded, (*cache)->target(),
                             options.floor)
            : FloorTick(accounts, loaded, (*cache)->target(), options.floor);
    if (!tick.ok()) return tick.status();
    figures.tick_floor = std::move(*tick);
  }
  AgentSettings settings{options.tarn, dir,
                         std::chrono::seconds(options.interval_seconds)};
  settings.auth_duration = std::chrono::seconds(options.auth_seconds);
  settings.batch = options.batch;
  settings.telemetry = options.telemetry;
  auto agent = MeasureAgent(accounts, **cache, settings);
  if (!agent.ok()) return agent.status();
  figures.agent = std::move(*agent);
  figures.auth_floor = FloorAuth(accounts, (*cache)->target(),
                                 settings.connections, settings.auth_duration);
  if (options.tls) {
    auto tls = MeasureOverTLS(accounts, settings);
    if (!tls.ok()) return tls.status();
    figures.tls_agent = std::move(*tls);
  }
  PrintTable(std::cout, figures);
  const std::string label = absl::StrCat(n, " accounts");
  std::vector<std::string> failed;
  if (!PrintFailures(std::cerr, label, figures.agent)) {
    failed.push_back(figures.agent.log_path);
  }
  if (figures.tls_agent &&
      !PrintFailures(std::cerr, label + " over TLS", *figures.tls_agent)) {
    failed.push_back(figures.tls_agent->log_path);
  }
  if (!failed.empty()) {
    return absl::InternalError(absl::StrCat("the agent failed its checks; see ",
                                            absl::StrJoin(failed, ", ")));
  }
  return absl::OkStatus();
}

int Main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::cerr << "usage: bench_agent [--accounts N[,N...]] [--tarn PATH] "
                 "[--auth-seconds S] [--interval S] [--threads T[,T...]] "
                 "[--window W[,W...]] [--keep] [--batch] [--tls] "
                 "[--telemetry HOST:PORT]\n";
    return 2;
  }
  std::string pattern =
      (std::filesystem::temp_directory_path() / "tarn-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::cerr << "bench_agent: cannot make a temporary directory\n";
    return 1;
  }
  const std::string dir = pattern;
  std::cout << "tarn: " << options.tarn << "\nwork directory: " << dir
            << std::endl;
  int status = 0;
  for (size_t n : options.accounts) {
    const std::string run = dir + "/" + std::to_string(n);
    std::filesystem::create_directories(run);
    if (absl::Status result = RunOne(n, options, run); !result.ok()) {
      std::cerr << "bench_agent: " << n << " accounts: " << result << "\n";
      status = 1;
    }
  }
  if (status == 0 && !options.keep) std::filesystem::remove_all(dir);
  return status;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) { return bench::Main(argc, argv); }
