/*
 * Runs one plan against a real tarn process, an in-process cache service and two simulated cores,
 * and records in the Ledger what the checks later judge. Execute starts the services, writes the
 * config, starts tarn, plays the steps at their tick times, settles, ends tarn and reads the final
 * totals. StartTarn and EndTarn bracket one Instance per start of tarn with counter readings, so
 * traffic and losses can be laid to a single start. The cache's report callback writes to the
 * current Instance as well, so mu_ guards the instance list and current_ there.
 */
#include "chaos/run.h"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

#include "process/wait.h"

namespace chaos {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Shared by the cores' inbounds, the config tarn reads and the lookups in Converged, which have to
// agree.
constexpr char kTrojanTag[] = "trojan";
constexpr char kVlessTag[] = "vless";
// The two cores answer as releases far apart: one that cannot list its
// users and one that can.
constexpr coresim::Version kReleases[2] = {{1, 8, 1}, {26, 7, 28}};
// Matched against tarn's own output, so a change of wording there has to be followed here. Without
// the first, StartTarn times out after 15 s; without the second, took_starting_point stays false
// and billing grants no allowance for it.
const std::string kSubscribed = "\"[events] subscribed to events upstream\"";
const std::string kStartingPoint =
    "\"msg\":\"counters taken as the starting point\"";

using process::FreePort;
using process::WaitUntil;

// A well-formed uuid drawn from `seed`.
std::string UuidOf(uint64_t seed) {
  // The standard fixes this engine's output, so a seed gives the same uuid on any platform and a
  // schedule can be replayed.
  std::mt19937_64 rng(seed);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += kDigits[rng() % 16];
  }
  return out;
}

}  // namespace

// Only prepares: the servers are built here but started in Execute. The plan is moved into the
// ledger first, and the code below reads it from there.
Run::Run(Plan plan, Settings settings) : settings_(std::move(settings)) {
  ledger_.plan = std::move(plan);
  for (int i = 0; i < kPool; ++i) {
    Wanted& wanted = ledger_.accounts[i];
    // With initial = 3, accounts 0, 1 and 2 start out listed; the rest of the pool waits for a
    // kAdd step.
    wanted.listed = i < ledger_.plan.initial;
    const std::string hash = HashOf(i);
    // Cuts the hash into the 8-4-4-4-12 groups of a uuid. It takes 32 characters to fill them, and
    // substr throws if the hash has fewer than 20.
    wanted.uuid = hash.substr(0, 8) + "-" + hash.substr(8, 4) + "-" +
                  hash.substr(12, 4) + "-" + hash.substr(16, 4) + "-" +
                  hash.substr(20, 12);
    wanted.password = "pass" + std::to_string(i);
  }
  devcache::Options options;
  options.on_report = [this](const proto::SetUsageRequest& report, double,
                             bool) {
    // The lock keeps StartTarn from growing the vector during the update. A report counts for the
    // start that is current when it arrives, so one landing between a kill and the next start
    // still reduces what the killed start may have lost. Before the first start there is no
    // instance and the report is skipped here.
    std::lock_guard lock(mu_);
    for (int i = 0; i < kPool; ++i) {
      if (HashOf(i) != report.hash()) continue;
      if (current_ < ledger_.instances.size()) {
        ledger_.instances[current_].stored[i] += report.usage() * kMiB;
      }
    }
  };
  cache_ = std::make_unique<devcache::Server>(std::move(options));
  for (const coresim::Version& release : kReleases) {
    coresim::Options options;
    options.inbounds = {{kTrojanTag, coresim::Protocol::kTrojan},
                        {kVlessTag, coresim::Protocol::kVless}};
    options.version = release;
    options.loud = settings_.verbose;
    cores_.push_back(std::make_unique<coresim::Server>(options));
  }
  std::string pattern =
      (std::filesystem::temp_directory_path() / "tarn-chaos-XXXXXX").string();
  // mkdtemp writes the final name into the string itself. On failure dir_ stays empty, which
  // Execute turns into an error and the destructor takes as nothing to remove.
  if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
}

// Lets go of the tarn processes before the services they talk to, and releases held calls before
// stopping the cache service.
Run::~Run() {
  {
    std::lock_guard lock(mu_);
    for (Instance& instance : ledger_.instances) instance.child.reset();
  }
  cache_->ReleaseHung();
  cache_->Stop();
  for (auto& core : cores_) core->Stop();
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

void Run::Log(const std::string& line) const {
  if (settings_.verbose) std::cerr << "chaos: " << line << "\n";
}

proto::Account Run::AccountOf(int i) const {
  const Wanted& wanted = ledger_.accounts[i];
  proto::Account account;
  account.set_hash(HashOf(i));
  // Stays true even for an account that is not allowed: that is expressed by the quota alone.
  account.set_state(true);
  account.set_is_booster(true);
  account.set_uuid(wanted.uuid);
  account.set_password(wanted.password);
  return account;
}

// Used up: a quota of 0 MiB, which every report exceeds.
std::optional<double> Run::QuotaOf(int i) const {
  if (ledger_.accounts[i].allowed) return std::nullopt;
  return 0.0;
}

void Run::PutAccount(int i) { cache_->PutAccount(AccountOf(i), QuotaOf(i)); }

coresim::Server& Run::CoreOf(int i) { return *cores_[CoreOfAccount(i)]; }

int64_t Run::CounterOf(int i) {
  const std::string prefix = "user>>>" + HashOf(i) + ">>>traffic>>>";
  coresim::Model& model = CoreOf(i).model();
  // A counter the core does not have counts as 0: uplink 300 and no downlink gives 300.
  return model.Counter(prefix + "uplink").value_or(0) +
         model.Counter(prefix + "downlink").value_or(0);
}

// Needs the cache service and cores started and http_port_ chosen, since their addresses go into
// the file. It is written once and read again by later starts, which is why EndFaults brings the
// cache service back at the same address.
void Run::WriteConfig() {
  const Mode& mode = ledger_.plan.mode;
  std::ofstream out(dir_ + "/config.yaml");
  out << "core: xray\n"
      << "listen: 127.0.0.1:" << http_port_ << "\n"
      << "cache:\n  address: " << cache_->target() << "\n"
      << "logger:\n  debug: false\n  encode: json\n  loglevel: debug\n"
      << "inbounds:\n  shadowsocks: false\n  trojan: " << kTrojanTag
      << "\n  vless: " << kVlessTag << "\n"
      << "endpoints:\n  core:\n";
  for (auto& core : cores_) out << "    - " << core->target() << "\n";
  out << "metrics:\n  trafficRatio: 1\n  updateInterval: "
      << settings_.interval.count() << "ms\n";
  // Lives in the run's folder, so it outlasts a kill and the next start can find it.
  if (mode.state_file) out << "  stateFile: " << dir_ << "/state\n";
  if (mode.batch) out << "  batchStats: true\n";
}

bool Run::StartTarn() {
  Instance instance;
  // Read before the process exists, so that nothing tarn reads, or resets, is missing from the
  // starting value.
  for (int i = 0; i < kPool; ++i) instance.start_counts[i] = CounterOf(i);
  instance.child = std::make_unique<process::Child>(
      settings_.tarn,
      std::vector<std::string>{"-config", dir_ + "/config.yaml"});
  // The Child is on the heap, so this reference stays valid when the instance is moved into the
  // vector below.
  process::Child& child = *instance.child;
  {
    std::lock_guard lock(mu_);
    ledger_.instances.push_back(std::move(instance));
    // Set under the same lock as the push, so the report callback cannot see the new instance
    // without the new index.
    current_ = ledger_.instances.size() - 1;
  }
  // A failure here ends Execute on the first start. After a kill or SIGTERM step the run goes on,
  // and the recorded problem breaks the liveness check.
  if (!child.WaitFor({kSubscribed}, 1, 15s)) {
    ledger_.liveness_problems.push_back(
        "start " + std::to_string(current_) +
        ": not subscribed to events within 15 s");
    return false;
  }
  // In batched mode with a state file each core's first reading after a
  // start may only be the starting point: wait for one reading of each, so
  // that the traffic after it is billed by difference.
  if (ledger_.plan.mode.batch && ledger_.plan.mode.state_file) {
    uint64_t before[2];
    for (int c = 0; c < 2; ++c) {
      before[c] = cores_[c]->RequestCount(coresim::Method::kQueryStats);
    }
    // With a count of 1 before, the wait ends at 3 on both cores. Its result is not used: after 10
    // intervals the run simply goes on.
    WaitUntil(
        [&] {
          return cores_[0]->RequestCount(coresim::Method::kQueryStats) >=
                     before[0] + 2 &&
                 cores_[1]->RequestCount(coresim::Method::kQueryStats) >=
                     before[1] + 2;
        },
        10 * settings_.interval);
  }
  return true;
}

void Run::EndTarn(int signal) {
  Instance* instance;
  {
    std::lock_guard lock(mu_);
    // The pointer stays valid after the lock is dropped, because only StartTarn grows the vector
    // and it runs after this method.
    instance = &ledger_.instances[current_];
  }
  instance->child->Signal(signal);
  instance->exit_status = instance->child->Wait(20s);
  instance->killed = signal == SIGKILL;
  instance->log = instance->child->Lines();
  instance->took_starting_point = instance->child->Count({kStartingPoint}) > 0;
  // Taken after the wait for the exit, when tarn should no longer be reading or resetting
  // counters; Allowance derives from it what a killed start had read.
  for (int i = 0; i < kPool; ++i) instance->end_counts[i] = CounterOf(i);
  if (!settings_.log_dir.empty()) {
    std::ofstream out(settings_.log_dir + "/seed" +
                      std::to_string(ledger_.plan.seed) + ".start" +
                      std::to_string(current_) + ".log");
    for (const std::string& line : instance->log) out << line << "\n";
  }
  // Death by a signal is expected as 128 plus its number, so 137 for SIGKILL; after SIGTERM tarn
  // has to exit with 0.
  const int expected = signal == SIGKILL ? 128 + SIGKILL : 0;
  if (instance->exit_status != expected) {
    ledger_.liveness_problems.push_back(
        "start " + std::to_string(current_) + ": exit status " +
        std::to_string(instance->exit_status) + " after signal " +
        std::to_string(signal) + ", expected " + std::to_string(expected));
  }
}

// Changes the wanted state before calling PutAccount, which builds the stored account and its
// quota from it. Converged later compares the cores with the same state.
void Run::Play(const Step& step) {
  if (IsFault(step.kind)) {
    PlayFault(step);
    return;
  }
  Wanted& wanted = ledger_.accounts[step.account];
  const std::string hash = HashOf(step.account);
  // Taken before the step changes anything, so kDuplicate repeats, twice, the state that already
  // holds.
  const char* state_event = wanted.allowed ? "activate" : "deactivate";
  switch (step.kind) {
    case Kind::kTraffic:
      // Refused traffic never reached a counter, so it is kept out of the billing sums. Accepted
      // traffic of 100 up and 50 down adds 150 to the current start.
      if (CoreOf(step.account).model().AddTraffic(hash, step.a, step.b)) {
        std::lock_guard lock(mu_);
        ledger_.instances[current_].added[step.account] += step.a + step.b;
      } else {
        ledger_.refused_traffic += step.a + step.b;
      }
      break;
    case Kind::kAdd:
      wanted.listed = true;
      PutAccount(step.account);
      break;
    case Kind::kRemove:
      wanted.listed = false;
      cache_->RemoveAccount(hash);
      break;
    case Kind::kCredentials:
      wanted.uuid = UuidOf(static_cast<uint64_t>(step.a));
      // The prefix differs from the constructor's "pass", so a changed password never equals an
      // initial one.
      wanted.password = "pw" + std::to_string(step.a);
      PutAccount(step.account);
      break;
    case Kind::kAllow:
      // Sends no event itself, unlike kActivate and kDeactivate, which change the same flag.
      wanted.allowed = step.a != 0;
      PutAccount(step.account);
      break;
    case Kind::kActivate:
    case Kind::kDeactivate:
      wanted.allowed = step.kind == Kind::kActivate;
      // Stored before the event goes out, so whoever looks the account up on the event finds its
      // new state.
      PutAccount(step.account);
      cache_->SendEvent(wanted.allowed ? "activate" : "deactivate", hash);
      break;
    case Kind::kDuplicate:
      cache_->SendEvent(state_event, hash);
      cache_->SendEvent(state_event, hash);
      break;
    case Kind::kStale:
      // Contradicts the stored account on purpose and leaves the wanted state alone: the cores
      // must still end up matching the account.
      cache_->SendEvent(wanted.allowed ? "deactivate" : "activate", hash);
      break;
    default:
      break;
  }
}

// Faults that last put an entry in endings_ for EndFaults to undo: one of tick 12 with a = 3 is
// due at tick 15. Kills, SIGTERMs and core restarts are complete when this returns.
void Run::PlayFault(const Step& step) {
  ++ledger_.faults[KindName(step.kind)];
  Log(StepText(step));
  switch (step.kind) {
    case Kind::kKill:
    case Kind::kTerm:
      EndTarn(step.kind == Kind::kKill ? SIGKILL : SIGTERM);
      StartTarn();
      break;
    case Kind::kCoreRestart: {
      // For this step the account field holds the index of a core.
      coresim::Server& core = *cores_[step.account];
      {
        std::lock_guard lock(mu_);
        Instance& instance = ledger_.instances[current_];
        for (int i = 0; i < kPool; ++i) {
          if (CoreOfAccount(i) != static_cast<size_t>(step.account)) continue;
          // Reset on read, what a counter holds was never read: the core's
          // loss, not tarn's. (Without reset it was read already: the
          // schedule keeps the core's accounts quiet before a restart.)
          if (ledger_.plan.mode.ResetOnRead()) {
            // Has to be read before Restart below, while the counters still hold what is about to
            // be lost.
            instance.core_lost[i] += CounterOf(i);
          }
        }
      }
      if (!core.Restart().ok()) {
        ledger_.liveness_problems.push_back("core restart failed");
      }
      break;
    }
    case Kind::kCacheDown:
      cache_->Stop();
      endings_.push_back({step.tick + static_cast<int>(step.a), step.kind});
      break;
    case Kind::kCacheRefuse:
      for (const char* method :
           {"GetAccount", "GetAccounts", "SetUsage", "Subscribe"}) {
        cache_->SetFault(method, devcache::Fault::Error(
                                     grpc::StatusCode::UNAVAILABLE, "refused"));
      }
      endings_.push_back({step.tick + static_cast<int>(step.a), step.kind});
      break;
    case Kind::kCacheHang:
      cache_->SetFault("SetUsage", devcache::Fault::Hang());
      endings_.push_back({step.tick + static_cast<int>(step.a), step.kind});
      break;
    case Kind::kLostAnswer:
      // If the fault ends within these 30 s, EndFaults stops the service first and the answer is
      // never given.
      cache_->SetFault("SetUsage", devcache::Fault::AnswerLate(30s));
      endings_.push_back({step.tick + static_cast<int>(step.a), step.kind});
      break;
    default:
      break;
  }
}

// Ends the faults due at or before the tick. Execute calls it ahead of each step, so a fault due
// at 15 is over before a step of tick 15 plays; if the next step is at 18, it ends then.
void Run::EndFaults(int tick) {
  for (auto it = endings_.begin(); it != endings_.end();) {
    if (it->tick > tick) {
      ++it;
      continue;
    }
    switch (it->kind) {
      case Kind::kCacheDown:
        if (!cache_->Start(cache_->target()).ok()) {
          ledger_.liveness_problems.push_back("cache service restart failed");
        }
        break;
      case Kind::kCacheRefuse:
        cache_->ClearFaults();
        break;
      case Kind::kCacheHang:
        // Cleared before the release, so that a new call cannot hang once the held ones are let
        // go.
        cache_->ClearFaults();
        cache_->ReleaseHung();
        break;
      case Kind::kLostAnswer:
        // The service goes down with the answers it has not given yet.
        cache_->Stop();
        // Cleared between Stop and Start: the pending answers are already cut off, and the
        // restarted service begins without the fault.
        cache_->ClearFaults();
        if (!cache_->Start(cache_->target()).ok()) {
          ledger_.liveness_problems.push_back("cache service restart failed");
        }
        break;
      default:
        break;
    }
    it = endings_.erase(it);
  }
}

// Compares each core with the wanted accounts in both directions, unwanted users and missing ones,
// and then the credentials.
bool Run::Converged(std::string* detail) {
  std::string out;
  for (size_t c = 0; c < cores_.size(); ++c) {
    std::vector<std::string> want;
    for (int i = 0; i < kPool; ++i) {
      const Wanted& wanted = ledger_.accounts[i];
      if (wanted.listed && wanted.allowed && CoreOfAccount(i) == c) {
        want.push_back(HashOf(i));
      }
    }
    std::sort(want.begin(), want.end());
    coresim::Model& model = cores_[c]->model();
    for (const char* tag : {kVlessTag, kTrojanTag}) {
      // The binary search below needs this list sorted, so it relies on Users returning it in
      // order.
      const std::vector<std::string> held = model.Users(tag);
      for (const std::string& hash : held) {
        if (!std::binary_search(want.begin(), want.end(), hash)) {
          out += "core " + std::to_string(c) + " " + tag + " holds unwanted " +
                 hash + "; ";
        }
      }
      for (const std::string& hash : want) {
        if (!std::binary_search(held.begin(), held.end(), hash)) {
          out +=
              "core " + std::to_string(c) + " " + tag + " lacks " + hash + "; ";
        }
      }
    }
    for (int i = 0; i < kPool; ++i) {
      const Wanted& wanted = ledger_.accounts[i];
      if (!wanted.listed || !wanted.allowed || CoreOfAccount(i) != c) continue;
      const std::string hash = HashOf(i);
      const auto uuid = model.Secret(kVlessTag, hash);
      const auto password = model.Secret(kTrojanTag, hash);
      // An absent secret is passed over here, as a missing user is already reported by the
      // comparison above.
      if (uuid && *uuid != wanted.uuid) {
        out += "user" + std::to_string(i) + " vless id " + *uuid +
               " is not the current " + wanted.uuid + "; ";
      }
      if (password && *password != wanted.password) {
        out += "user" + std::to_string(i) + " trojan password " + *password +
               " is not the current " + wanted.password + "; ";
      }
    }
  }
  *detail = out;
  // The detail is overwritten on each try, so after a timeout it describes the last one.
  return out.empty();
}

void Run::Settle() {
  // The highest tick ends all remaining faults, so the settle bound is measured with none in
  // force.
  EndFaults(std::numeric_limits<int>::max());
  ledger_.reports_at_settle = cache_->ReportCount();
  const auto settle_start = Clock::now();
  std::string detail;
  const bool converged = WaitUntil([&] { return Converged(&detail); },
                                   settings_.settle_ticks * settings_.interval);
  if (converged) {
    // Whole intervals, rounded down: 1300 ms at 200 ms each gives 6. Left unset on a timeout,
    // which is how CheckConvergence recognises one.
    ledger_.converged_after =
        static_cast<int>((Clock::now() - settle_start) / settings_.interval);
  }
  ledger_.convergence_detail = detail;
  // Every count read and reported: two more full ticks of reports.
  const uint64_t reports = cache_->ReportCount();
  size_t listed = 0;
  for (const Wanted& wanted : ledger_.accounts) listed += wanted.listed;
  // The target is a total, not an increase: 40 reports so far and 5 listed accounts wait for 55.
  // At an interval of 500 ms the limit is 15000 ms.
  if (!cache_->WaitForReports(reports + 3 * listed,
                              10 * settings_.interval + 10s)) {
    ledger_.liveness_problems.push_back(
        "fewer than three ticks of reports within " +
        std::to_string((10 * settings_.interval + 10s).count()) +
        " ms after the faults");
  }
  ledger_.reports_at_end = cache_->ReportCount();
}

// Returns false only when the run could not be set up. Problems found after that go into the
// ledger, and the result is still true.
bool Run::Execute() {
  if (dir_.empty()) {
    error_ = "no temporary folder";
    return false;
  }
  // Stored before the service starts, so tarn's first listing already holds the initial accounts.
  for (int i = 0; i < ledger_.plan.initial; ++i) PutAccount(i);
  absl::Status started = cache_->Start();
  for (auto& core : cores_) {
    // The first failure keeps the remaining cores from starting and is the one reported.
    if (started.ok()) started = core->Start();
  }
  if (!started.ok()) {
    error_ = started.ToString();
    return false;
  }
  http_port_ = FreePort();
  WriteConfig();
  if (!StartTarn()) {
    error_ = "tarn did not start: " + ledger_.instances.back().child->Tail() +
             ledger_.instances.back().child->Err();
    return false;
  }
  const auto start = Clock::now();
  for (const Step& step : ledger_.plan.steps) {
    // Times are counted from one common start, so delays do not add up. A step that is overdue,
    // say after a slow restart of tarn, plays at once.
    std::this_thread::sleep_until(start + step.tick * settings_.interval);
    EndFaults(step.tick);
    Play(step);
  }
  std::this_thread::sleep_until(start +
                                ledger_.plan.ticks * settings_.interval);
  Settle();
  EndTarn(SIGTERM);
  // Read once tarn has ended, so that billed usage and remaining counters belong to the same
  // moment.
  for (int i = 0; i < kPool; ++i) {
    ledger_.billed[i] = cache_->UsageOfHash(HashOf(i)) * kMiB;
    ledger_.final_counts[i] = CounterOf(i);
  }
  ledger_.reports = cache_->ReportCount();
  for (const proto::SetUsageRequest& report : cache_->Reports()) {
    for (int i = 0; i < kPool; ++i) {
      // Gives the billing check its rounding slack of one byte per report plus one: 20 reports
      // allow 21 bytes.
      if (HashOf(i) == report.hash()) ++ledger_.report_count[i];
    }
  }
  return true;
}

}  // namespace chaos
