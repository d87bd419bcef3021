#include "floors.h"

#include <optional>

#include "absl/strings/str_cat.h"
#include "api/core/xray/messages.h"
#include "app/proxyman/command/command.grpc.pb.h"
#include "app/stats/command/command.grpc.pb.h"
#include "process/proc.h"
#include "service.grpc.pb.h"

namespace bench {
namespace {

namespace command = xray::app::proxyman::command;
namespace stats = xray::app::stats::command;
using Clock = std::chrono::steady_clock;

// gRPC connects a channel on first use, not here, so connecting falls within the first call made
// on it.
std::shared_ptr<grpc::Channel> Dial(const std::string& target) {
  return grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
}

// The cache service's channel takes an account list of any size, as the
// agent takes lists far beyond gRPC's default 4 MiB.
std::shared_ptr<grpc::Channel> DialCache(const std::string& target) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(),
                                   args);
}

// One request of a floor: the account, by its index, and which of its
// requests (numbered as the Step functions below take them).
struct Step {
  uint32_t account = 0;
  uint8_t n = 0;
};

// Every account's requests in turn: `before` of its own (0 to before - 1),
// then its additions, numbered from `before`: the own inbound, only where
// the account has a port, and the three users. A port that does not fit
// 16 bits is refused, not cut: cut, it would open another port (or 0).
absl::StatusOr<std::vector<Step>> Steps(const std::vector<Account>& accounts,
                                        uint8_t before) {
  std::vector<Step> steps;
  steps.reserve(accounts.size() * (before + 4));
  for (size_t i = 0; i < accounts.size(); ++i) {
    const int64_t port = accounts[i].account.port();
    if (port < 0 || port > 65535) {
      return absl::InvalidArgumentError(
          absl::StrCat("floor: ", accounts[i].username, " has port ", port,
                       ", out of range 1-65535"));
    }
    const auto account = static_cast<uint32_t>(i);
    for (uint8_t n = 0; n < before; ++n) steps.push_back({account, n});
    const uint8_t first = HasOwnInbound(accounts[i]) ? 0 : 1;
    for (uint8_t n = first; n < 4; ++n) {
      steps.push_back({account, static_cast<uint8_t>(before + n)});
    }
  }
  return steps;
}

// Stubs of both cores, one channel each, as the agent holds them.
struct CoreStubs {
  std::vector<std::unique_ptr<command::HandlerService::Stub>> handler;
  std::vector<std::unique_ptr<stats::StatsService::Stub>> stats;

  // Stubs are pushed in the order of `cores`, so an account's core number indexes both vectors.
  explicit CoreStubs(const Cores& cores) {
    for (const auto& core : cores) {
      auto channel = Dial(core->target());
      handler.push_back(command::HandlerService::NewStub(channel));
      stats.push_back(stats::StatsService::NewStub(channel));
    }
  }
};

// The n-th of an account's four provisioning requests, in the agent's
// order: its own Shadowsocks inbound, then Trojan, VMess and VLESS.
std::unique_ptr<Call> AddStep(const CoreStubs& stubs, const Account& a,
                              size_t n) {
  auto* h = stubs.handler[a.core].get();
  const proto::Account& acc = a.account;
  switch (n) {
    case 0:
      return MakeCall<command::AddInboundResponse>(
          xray::AddShadowsocksInbound(acc.hash(), acc.password(), acc.port()),
          BENCH_RPC(h, AddInbound));
    case 1:
      return MakeCall<command::AlterInboundResponse>(
          xray::AddTrojanUser(kTrojanTag, acc.hash(), acc.password()),
          BENCH_RPC(h, AlterInbound));
    case 2:
      return MakeCall<command::AlterInboundResponse>(
          xray::AddVmessUser(kVmessTag, acc.hash(), acc.uuid()),
          BENCH_RPC(h, AlterInbound));
    default:
      return MakeCall<command::AlterInboundResponse>(
          xray::AddVlessUser(kVlessTag, acc.hash(), acc.uuid(), "", ""),
          BENCH_RPC(h, AlterInbound));
  }
}

// Builds the read of one traffic counter, named like "user>>>HASH>>>traffic>>>uplink". With reset
// set, the read also zeroes the counter, so the next run's traffic is counted from zero.
std::unique_ptr<Call> StatsStep(const CoreStubs& stubs, const Account& a,
                                const char* direction) {
  stats::GetStatsRequest request;
  request.set_name("user>>>" + a.account.hash() + ">>>traffic>>>" + direction);
  request.set_reset(true);
  auto* s = stubs.stats[a.core].get();
  return MakeCall<stats::GetStatsResponse>(std::move(request),
                                           BENCH_RPC(s, GetStats));
}

// The n-th of an account's seven tick requests, in the agent's order: read
// both counters, report, add again.
std::unique_ptr<Call> TickStep(const CoreStubs& stubs, proto::Cache::Stub* c,
                               const Account& a, size_t n) {
  switch (n) {
    case 0:
      return StatsStep(stubs, a, "uplink");
    case 1:
      return StatsStep(stubs, a, "downlink");
    case 2: {
      proto::SetUsageRequest report;
      report.set_hash(a.account.hash());
      report.set_usage(3);  // about the 3 MiB that GiveTraffic moves
      return MakeCall<proto::AccountState>(std::move(report),
                                           BENCH_RPC(c, SetUsage));
    }
    default:
      // Steps 3 to 6 become AddStep's 0 to 3.
      return AddStep(stubs, a, n - 3);
  }
}

// Runs `batch` each way of `settings`, `prepare` before each run, and keeps
// the fastest; `keep` sees every outcome as it comes.
template <typename Prepare, typename Keep>
void EachWay(const Batch& batch, const FloorSettings& settings, Prepare prepare,
             Keep keep) {
  // The order prepare, run, keep matters: `keep` looks at the state that `prepare` made, and the
  // next `prepare` may replace it. At least one thread count or window must be set, because the
  // callers read their best outcome without checking for one.
  for (int threads : settings.threads) {
    prepare();
    keep(RunThreads(batch, threads));
  }
  for (int window : settings.windows) {
    prepare();
    keep(RunWindow(batch, window));
  }
}

}  // namespace

absl::StatusOr<Outcome> FloorLoad(const std::vector<Account>& accounts,
                                  const FloorSettings& settings,
                                  Cores* loaded) {
  // Each way provisions fresh cores.
  Cores cores;
  std::unique_ptr<CoreStubs> stubs;
  absl::Status status;
  std::optional<Outcome> best;
  absl::StatusOr<std::vector<Step>> steps = Steps(accounts, 0);
  if (!steps.ok()) return steps.status();
  Batch batch;
  batch.count = steps->size();
  batch.make = [&](size_t i) {
    const Step step = (*steps)[i];
    return AddStep(*stubs, accounts[step.account], step.n);
  };
  auto fresh = [&] {
    absl::StatusOr<Cores> started = StartCores();
    if (started.ok()) cores = std::move(*started);
    if (!started.ok()) status.Update(started.status());
    stubs = std::make_unique<CoreStubs>(cores);
  };
  auto keep = [&](Outcome outcome) {
    if (!AllPresent(cores, accounts)) {
      status.Update(absl::InternalError("load floor: accounts missing"));
    }
    if (!best || outcome.seconds < best->seconds) {
      best = std::move(outcome);
      *loaded = std::move(cores);
    }
  };
  EachWay(batch, settings, fresh, keep);
  if (!status.ok()) return status;
  return *best;
}

// Runs a tick's `batch` each way and keeps the fastest. Before each run the
// cores are given traffic and the account list is fetched; the fetch is
// counted in, as the agent's tick pays it.
absl::StatusOr<Outcome> FastestTick(const Batch& batch,
                                    const FloorSettings& settings,
                                    const std::vector<Account>& accounts,
                                    const Cores& cores,
                                    proto::Cache::Stub* service) {
  double fetch = 0;
  absl::Status status;
  auto prepare = [&] {
    GiveTraffic(cores, accounts);
    const Clock::time_point start = Clock::now();
    grpc::ClientContext context;
    proto::Accounts list;
    grpc::Status fetched =
        service->GetAccounts(&context, proto::AccountsRequest(), &list);
    fetch = std::chrono::duration<double>(Clock::now() - start).count();
    if (!fetched.ok() ||
        static_cast<size_t>(list.accounts_size()) != accounts.size()) {
      status.Update(absl::InternalError(absl::StrCat(
          "tick floor: the account list came with ", list.accounts_size(),
          " of ", accounts.size(), " accounts: ", fetched.error_message())));
    }
  };
  std::optional<Outcome> best;
  auto keep = [&](Outcome outcome) {
    outcome.seconds += fetch;
    if (!best || outcome.seconds < best->seconds) best = std::move(outcome);
  };
  EachWay(batch, settings, prepare, keep);
  if (!status.ok()) return status;
  return *best;
}

absl::StatusOr<Outcome> FloorTick(const std::vector<Account>& accounts,
                                  const Cores& cores, const std::string& cache,
                                  const FloorSettings& settings) {
  // Two reads and a report before the additions.
  absl::StatusOr<std::vector<Step>> steps = Steps(accounts, 3);
  if (!steps.ok()) return steps.status();
  CoreStubs stubs(cores);
  auto service = proto::Cache::NewStub(DialCache(cache));
  Batch batch;
  batch.count = steps->size();
  auto* c = service.get();
  batch.make = [&](size_t i) {
    const Step step = (*steps)[i];
    return TickStep(stubs, c, accounts[step.account], step.n);
  };
  return FastestTick(batch, settings, accounts, cores, service.get());
}

absl::StatusOr<Outcome> FloorBatchTick(const std::vector<Account>& accounts,
                                       const Cores& cores,
                                       const std::string& cache,
                                       const FloorSettings& settings) {
  CoreStubs stubs(cores);
  auto service = proto::Cache::NewStub(DialCache(cache));
  const size_t n_cores = cores.size();
  Batch batch;
  batch.count = 2 * n_cores + accounts.size();
  auto* c = service.get();
  batch.make = [&](size_t i) -> std::unique_ptr<Call> {
    if (i < n_cores) {
      stats::QueryStatsRequest request;
      request.set_pattern("user>>>");
      request.set_reset(true);
      auto* s = stubs.stats[i].get();
      return MakeCall<stats::QueryStatsResponse>(std::move(request),
                                                 BENCH_RPC(s, QueryStats));
    }
    if (i < 2 * n_cores) {
      auto* s = stubs.stats[i - n_cores].get();
      return MakeCall<stats::SysStatsResponse>(stats::SysStatsRequest(),
                                               BENCH_RPC(s, GetSysStats));
    }
    proto::SetUsageRequest report;
    report.set_hash(accounts[i - 2 * n_cores].account.hash());
    report.set_usage(3);
    return MakeCall<proto::AccountState>(std::move(report),
                                         BENCH_RPC(c, SetUsage));
  };
  return FastestTick(batch, settings, accounts, cores, service.get());
}

// Measures account lookups at the cache service for a fixed time instead of a fixed count.
// `callers` serves as both the thread count and the window, so both ways keep the same number of
// lookups in flight.
Outcome FloorAuth(const std::vector<Account>& accounts,
                  const std::string& cache, int callers,
                  std::chrono::seconds duration) {
  auto service = proto::Cache::NewStub(Dial(cache));
  auto* c = service.get();
  Batch batch;
  batch.make = [&](size_t i) {
    proto::AccountRequest request;
    // The index grows until the deadline, so it wraps around the account list.
    request.set_hash(accounts[i % accounts.size()].account.hash());
    return MakeCall<proto::Account>(std::move(request),
                                    BENCH_RPC(c, GetAccount));
  };
  // Client and service share this process: its CPU time is what one
  // lookup costs on the machine.
  double cpu = process::OwnCpuSeconds();
  batch.deadline = Clock::now() + duration;
  Outcome threads = RunThreads(batch, callers);
  threads.cpu_seconds = process::OwnCpuSeconds() - cpu;
  cpu = process::OwnCpuSeconds();
  // The first run used up its deadline, so the second gets a new one. The CPU clock is read afresh
  // too, which keeps each run's cost separate.
  batch.deadline = Clock::now() + duration;
  Outcome window = RunWindow(batch, callers);
  window.cpu_seconds = process::OwnCpuSeconds() - cpu;
  return Best(std::move(threads), std::move(window));
}

}  // namespace bench
