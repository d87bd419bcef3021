// One simulated run: a development cache service and two simulated cores of
// different Xray releases in this process, the real tarn binary as a child,
// and a schedule played against them tick by tick. What the run saw is kept
// in a Ledger for the invariant checks (checks.h).
//
// Thread-safety: a Run belongs to one thread; the cache service's report
// callback is the only other thread that touches it, under mu_.
#ifndef TARN_TOOLS_CHAOS_RUN_H_
#define TARN_TOOLS_CHAOS_RUN_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chaos/schedule.h"
#include "coresim/coresim.h"
#include "devcache/devcache.h"
#include "process/child.h"

namespace chaos {

inline constexpr double kMiB = 1024.0 * 1024.0;

struct Settings {
  std::string tarn;                         // the tarn binary
  std::chrono::milliseconds interval{500};  // one tick: updateInterval
  // Ticks after the last fault within which the cores must hold exactly the
  // wanted users.
  int settle_ticks = 16;
  bool verbose = false;
  // When set, each start's log is written there as
  // seed<S>.start<K>.log once it has ended.
  std::string log_dir;
};

// What one start of tarn did, per pool account.
struct Instance {
  std::unique_ptr<process::Child> child;
  std::vector<int64_t> start_counts = std::vector<int64_t>(kPool, 0);
  std::vector<int64_t> end_counts = std::vector<int64_t>(kPool, 0);
  std::vector<int64_t> added = std::vector<int64_t>(kPool, 0);
  std::vector<int64_t> core_lost = std::vector<int64_t>(kPool, 0);
  std::vector<double> stored = std::vector<double>(kPool, 0);  // bytes
  bool killed = false;
  bool took_starting_point = false;  // "counters taken as the starting point"
  int exit_status = 0;
  std::vector<std::string> log;  // its standard output, once it has ended
};

// What the service wants of one account at the end.
struct Wanted {
  bool listed = false;
  bool allowed = true;
  std::string uuid;
  std::string password;
};

struct Ledger {
  Plan plan;
  std::vector<Instance> instances;
  std::vector<Wanted> accounts = std::vector<Wanted>(kPool);
  std::map<std::string, int> faults;  // injected, by kind name
  int64_t refused_traffic = 0;        // bytes for users a core did not hold
  // Liveness.
  std::vector<std::string> liveness_problems;
  uint64_t reports_at_settle = 0;
  uint64_t reports_at_end = 0;
  // Convergence: ticks after the faults until the cores held the wanted
  // users; none when they never did within the bound.
  std::optional<int> converged_after;
  std::string convergence_detail;
  // Per pool account, read from the service at the end.
  std::vector<double> billed = std::vector<double>(kPool, 0);  // bytes
  std::vector<uint64_t> report_count = std::vector<uint64_t>(kPool, 0);
  std::vector<int64_t> final_counts = std::vector<int64_t>(kPool, 0);
  uint64_t reports = 0;
};

class Run {
 public:
  Run(Plan plan, Settings settings);
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Plays the schedule, lets the node settle, stops tarn; false when the
  // node could not be set up at all (the reason in error()).
  bool Execute();
  const Ledger& ledger() const { return ledger_; }
  const std::string& error() const { return error_; }

 private:
  proto::Account AccountOf(int i) const;
  std::optional<double> QuotaOf(int i) const;
  void PutAccount(int i);
  coresim::Server& CoreOf(int i);
  int64_t CounterOf(int i);
  void WriteConfig();
  bool StartTarn();
  // Ends the running tarn with `signal` and records its exit status.
  void EndTarn(int signal);
  void Play(const Step& step);
  void PlayFault(const Step& step);
  void EndFaults(int tick);  // the faults whose time is up by `tick`
  bool Converged(std::string* detail);
  void Settle();
  void Log(const std::string& line) const;

  Settings settings_;
  Ledger ledger_;
  std::string dir_;
  std::unique_ptr<devcache::Server> cache_;
  std::vector<std::unique_ptr<coresim::Server>> cores_;
  int http_port_ = 0;
  struct Ending {
    int tick;
    Kind kind;
  };
  std::vector<Ending> endings_;
  std::mutex mu_;  // guards the instances' `stored` and current_
  size_t current_ = 0;
  std::string error_;
};

}  // namespace chaos

#endif  // TARN_TOOLS_CHAOS_RUN_H_
