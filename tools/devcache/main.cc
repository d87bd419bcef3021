// devcache: serves accounts from a YAML file (or made-up ones) as an account
// cache service, for trying the agent out and for benchmarks.
//
//   devcache --listen 127.0.0.1:PORT --accounts FILE [--generate N] [--quiet]
//            [--min-ping-interval MS] [--permit-pings-without-calls]
//            [--tls-cert FILE --tls-key FILE [--client-ca FILE]]
//
// The file is polled every second; on change, new or changed accounts are
// announced with "activate" events and removed ones with "deactivate".
// Each usage report is printed as one line unless --quiet. The ping flags
// set the server's ping enforcement (default: gRPC's, 5 minutes and no pings
// without calls), to try a client's keepalive against it. With --tls-cert
// and --tls-key it serves TLS; --client-ca then requires client
// certificates that this bundle verifies.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <string>

#include "devcache/accounts_file.h"
#include "devcache/devcache.h"

namespace {

struct Flags {
  std::string listen = "127.0.0.1:50051";
  std::string accounts;
  size_t generate = 0;
  bool quiet = false;
  long min_ping_interval_ms = -1;  // -1: gRPC's default
  bool permit_pings_without_calls = false;
  devcache::TLSFiles tls;
};

constexpr char kUsage[] =
    "usage: devcache --listen HOST:PORT [--accounts FILE] [--generate N] "
    "[--quiet] [--min-ping-interval MS] [--permit-pings-without-calls] "
    "[--tls-cert FILE --tls-key FILE [--client-ca FILE]]\n";

bool ParseFlags(int argc, char** argv, Flags* flags) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--quiet") {
      flags->quiet = true;
      continue;
    }
    if (arg == "--permit-pings-without-calls") {
      flags->permit_pings_without_calls = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    std::string value = argv[++i];
    if (arg == "--listen") {
      flags->listen = value;
    } else if (arg == "--accounts") {
      flags->accounts = value;
    } else if (arg == "--generate") {
      char* end = nullptr;
      flags->generate = std::strtoull(value.c_str(), &end, 10);
      if (end == value.c_str() || *end != '\0') return false;
    } else if (arg == "--tls-cert") {
      flags->tls.cert = value;
    } else if (arg == "--tls-key") {
      flags->tls.key = value;
    } else if (arg == "--client-ca") {
      flags->tls.client_ca = value;
    } else if (arg == "--min-ping-interval") {
      char* end = nullptr;
      flags->min_ping_interval_ms = std::strtol(value.c_str(), &end, 10);
      if (end == value.c_str() || *end != '\0') return false;
      if (flags->min_ping_interval_ms < 0) return false;
    } else {
      return false;
    }
  }
  // A certificate needs its key, and client certificates need TLS.
  if (flags->tls.cert.empty() != flags->tls.key.empty()) return false;
  return flags->tls.cert.empty() ? flags->tls.client_ca.empty() : true;
}

// What identifies a version of the accounts file.
struct FileStamp {
  timespec mtime{};
  off_t size = -1;
  bool operator==(const FileStamp& o) const {
    return mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           size == o.size;
  }
};

FileStamp Stamp(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return {};
  return {st.st_mtim, st.st_size};
}

using Known = std::map<std::string, std::string>;  // hash -> serialized entry

std::string Serialize(const devcache::AccountEntry& entry) {
  return entry.account.SerializeAsString() + "/" +
         (entry.quota_mib ? std::to_string(*entry.quota_mib) : "-");
}

// Loads the file into the server; with `announce`, sends events for what
// changed. On a bad file the server keeps what it had.
void Sync(devcache::Server& server, const std::string& path, Known& known,
          bool announce) {
  auto entries = devcache::LoadAccountsFile(path);
  if (!entries.ok()) {
    std::cerr << "devcache: " << entries.status().message() << "\n";
    return;
  }
  Known next;
  for (const auto& entry : *entries) {
    const std::string& hash = entry.account.hash();
    next[hash] = Serialize(entry);
    auto old = known.find(hash);
    if (old != known.end() && old->second == next[hash]) continue;
    server.PutAccount(entry.account, entry.quota_mib);
    if (announce) server.SendEvent("activate", hash);
  }
  for (const auto& [hash, unused] : known) {
    if (next.count(hash)) continue;
    server.RemoveAccount(hash);
    if (announce) server.SendEvent("deactivate", hash);
  }
  known.swap(next);
  std::cout << "accounts loaded count=" << known.size() << std::endl;
}

void PrintReport(const proto::SetUsageRequest& report, double total,
                 bool allowed) {
  char line[512];
  std::snprintf(line, sizeof line,
                "usage hash=%s username=%s usage=%.6f total=%.6f allowed=%s\n",
                report.hash().c_str(), report.username().c_str(),
                report.usage(), total, allowed ? "true" : "false");
  std::fputs(line, stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  if (!ParseFlags(argc, argv, &flags)) {
    std::cerr << kUsage;
    return 2;
  }
  // Signals are taken by sigtimedwait below, which also paces the polling.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  devcache::Options options;
  if (flags.min_ping_interval_ms >= 0) {
    options.min_ping_interval =
        std::chrono::milliseconds(flags.min_ping_interval_ms);
  }
  options.permit_pings_without_calls = flags.permit_pings_without_calls;
  if (!flags.tls.cert.empty()) options.tls = flags.tls;
  if (!flags.quiet) options.on_report = PrintReport;
  options.max_kept_reports = 0;
  devcache::Server server(options);
  for (const auto& entry : devcache::GenerateAccounts(flags.generate)) {
    server.PutAccount(entry.account, entry.quota_mib);
  }
  Known known;
  FileStamp stamp;
  if (!flags.accounts.empty()) {
    stamp = Stamp(flags.accounts);
    Sync(server, flags.accounts, known, /*announce=*/false);
  }
  if (absl::Status status = server.Start(flags.listen); !status.ok()) {
    std::cerr << "devcache: " << status.message() << "\n";
    return 1;
  }
  std::cout << "listening on " << server.target()
            << (options.tls ? " (TLS)" : "") << std::endl;
  const timespec tick{1, 0};
  while (sigtimedwait(&signals, nullptr, &tick) < 0) {
    if (flags.accounts.empty()) continue;
    FileStamp now = Stamp(flags.accounts);
    if (now == stamp) continue;
    stamp = now;
    Sync(server, flags.accounts, known, /*announce=*/true);
  }
  server.Stop();
  return 0;
}
