// Shared parts of the agent's tests: a log sink that tests can wait on, a
// core driver double, a counting wrapper around the real cache client, and
// a fixture that runs the agent against an in-process development cache
// service and a temp OpenVPN status file.
#ifndef TARN_TEST_API_FIXTURE_H_
#define TARN_TEST_API_FIXTURE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "api/agent.h"
#include "api/core/core.h"
#include "api/openvpn/status_file.h"
#include "cache/client/client.h"
#include "devcache/devcache.h"
#include "gtest/gtest.h"
#include "logger/logger.h"

namespace api::testing {

using namespace std::chrono_literals;
// 1 << 20 is 1,048,576 bytes.
inline constexpr int64_t kMiB = 1 << 20;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Collects JSON log lines; tests look lines up by message and fields.
class LogSink {
 public:
  // The returned function keeps a pointer to this object, so the LogSink must outlive the logger
  // that writes to it. The lock is released before notifying, so a woken waiter can take it at
  // once.
  logger::Sink sink() {
    return [this](std::string_view line) {
      {
        std::lock_guard lock(mu_);
        lines_.emplace_back(line);
      }
      logged_.notify_all();
      return std::string();
    };
  }
  // Lines with this message (and level, when given) holding every field.
  int Count(std::string_view msg, const Pairs& fields = {},
            std::string_view level = "") const {
    std::lock_guard lock(mu_);
    return CountLocked(msg, fields, level);
  }
  // Waits until Count reaches n; false after the deadline.
  bool WaitFor(std::string_view msg, const Pairs& fields = {}, int n = 1,
               std::chrono::milliseconds timeout = 10s) const {
    // The condition is checked before sleeping, so lines logged earlier count too. To wait for a
    // repeat of a line already seen, pass a larger n: with one such line present, n = 1 returns at
    // once and n = 2 waits for the next.
    std::unique_lock lock(mu_);
    return logged_.wait_for(lock, timeout, [&]() ABSL_NO_THREAD_SAFETY_ANALYSIS {
      return CountLocked(msg, fields, "") >= n;
    });
  }
  // The last line with this message; empty when none.
  std::string Last(std::string_view msg) const {
    std::lock_guard lock(mu_);
    const std::string want = "\"msg\":\"" + std::string(msg) + "\"";
    // Searches from the newest line backwards, so the first match is the last one logged.
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
      if (it->find(want) != std::string::npos) return *it;
    }
    return "";
  }
  std::string Dump() const {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l;
    return all;
  }

 private:
  // Matches plain substrings instead of parsing the JSON. A field {"id", "h1"} looks for "id":"h1"
  // with both quotes and no space, so "h10" does not match, and neither does a value logged as a
  // bare number. The caller must hold mu_.
  int CountLocked(std::string_view msg, const Pairs& fields,
                  std::string_view level) const
      ABSL_SHARED_LOCKS_REQUIRED(mu_) {
    int n = 0;
    std::string want = "\"msg\":\"" + std::string(msg) + "\"";
    for (const auto& line : lines_) {
      if (line.find(want) == std::string::npos) continue;
      if (!level.empty() && line.find("\"level\":\"" + std::string(level) +
                                      "\"") == std::string::npos) {
        continue;
      }
      bool all = true;
      for (const auto& [k, v] : fields) {
        if (line.find("\"" + k + "\":\"" + v + "\"") == std::string::npos)
          all = false;
      }
      // A bool adds 1 when every field was found and 0 otherwise; with no fields given, the
      // message and level decide alone.
      n += all;
    }
    return n;
  }
  mutable std::mutex mu_;
  mutable std::condition_variable logged_;
  std::vector<std::string> lines_ ABSL_GUARDED_BY(mu_);
};

// A core driver double: counts calls, hands out traffic, fails on demand.
class FakeCore : public core::Core {
 public:
  // One slot, so that an account's addition (removal) is one call. Each
  // operation ends at once, on the caller's thread.
  std::vector<core::Slot> Slots() const override {
    return {core::Slot::kTrojan};
  }
  // Add releases mu_ before done runs, so the callback may call back into this object without
  // deadlocking. The same holds for removals and reads.
  void AddAsync(core::Slot, const proto::Account& account,
                core::StatusFunc done) override {
    done(Add(account.hash()));
  }
  void RemoveAsync(core::Slot, const std::string& hash,
                   core::StatusFunc done) override {
    done(Remove(hash));
  }
  void GetStatsAsync(const std::string& hash, core::BytesFunc done) override {
    done(Read(hash));
  }
  // Traffic queries (metrics.batchStats) wait until the test answers them,
  // in whatever order it chooses.
  void QueryTrafficAsync(size_t, core::TrafficQuery,
                         core::ReadingFunc done) override {
    std::lock_guard lock(mu_);
    // Queries are kept in order of arrival, and that position is the index AnswerQuery takes. The
    // two query arguments are ignored.
    queries_.push_back(std::move(done));
    called_.notify_all();
  }
  // Answered queries keep their place in the list, so n counts every query since the start, not
  // those still open.
  bool WaitQueries(size_t n, std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock l(mu_);
    return called_.wait_for(l, timeout, [&]() ABSL_NO_THREAD_SAFETY_ANALYSIS {
      return queries_.size() >= n;
    });
  }
  // Answers the `i`th query (counting from 0) with `bytes` per account,
  // read before `status` ended the query.
  void AnswerQuery(size_t i, const std::map<std::string, int64_t>& bytes,
                   absl::Status status = absl::OkStatus()) {
    core::ReadingFunc done;
    {
      std::lock_guard l(mu_);
      // The callback is moved out but its slot stays, so later indexes do not shift. at() throws
      // when the query has not arrived, so wait with WaitQueries(i + 1) first. The call itself
      // happens outside the lock, because the callback may start another query, which locks mu_
      // again.
      done = std::move(queries_.at(i));
    }
    core::Reading reading{std::move(status), {}};
    for (const auto& [hash, n] : bytes) reading.traffic[core::KeyOf(hash)] = n;
    done(std::move(reading));
  }
  absl::Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    return absl::OkStatus();
  }
  // A read takes the added traffic and resets it, while the per-read amount comes back each time.
  // With AddTraffic of 100 and TrafficPerRead of 5, the first read returns 105 and the second 5,
  // and ReadTotal is then 110.
  int64_t Read(const std::string& hash) {
    std::lock_guard lock(mu_);
    ++reads_[hash];
    int64_t bytes = traffic_[hash] + per_read_;
    traffic_[hash] = 0;
    read_total_[hash] += bytes;
    return bytes;
  }
  absl::Status Add(const std::string& hash) {
    std::lock_guard lock(mu_);
    // Recorded before the failure check, so Calls and WaitCalls include additions that fail.
    // Remove does the same.
    calls_.push_back("add " + hash);
    called_.notify_all();
    if (fail_add_) return absl::InternalError("cannot add " + hash);
    return absl::OkStatus();
  }
  absl::Status Remove(const std::string& hash) {
    std::lock_guard lock(mu_);
    calls_.push_back("remove " + hash);
    called_.notify_all();
    if (fail_remove_) return absl::InternalError("cannot remove " + hash);
    return absl::OkStatus();
  }

  void FailAdd(bool fail) {
    std::lock_guard l(mu_);
    fail_add_ = fail;
  }
  void FailRemove(bool fail) {
    std::lock_guard l(mu_);
    fail_remove_ = fail;
  }
  void AddTraffic(const std::string& hash, int64_t bytes) {
    std::lock_guard l(mu_);
    traffic_[hash] += bytes;
  }
  // Bytes every GetStats call returns on top of AddTraffic's.
  void TrafficPerRead(int64_t bytes) {
    std::lock_guard l(mu_);
    per_read_ = bytes;
  }
  int Reads(const std::string& hash) const {
    // Looks up with find, since operator[] would insert an entry and cannot be used in a const
    // method; a hash that was never read gives 0.
    std::lock_guard l(mu_);
    auto it = reads_.find(hash);
    return it == reads_.end() ? 0 : it->second;
  }
  int64_t ReadTotal(const std::string& hash) const {
    std::lock_guard l(mu_);
    auto it = read_total_.find(hash);
    return it == read_total_.end() ? 0 : it->second;
  }
  std::vector<std::string> Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  int CallCount(const std::string& call) const {
    std::lock_guard l(mu_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
  }
  // Counts additions and removals together, since the start. Reads and traffic queries are not in
  // this list.
  bool WaitCalls(size_t n, std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock l(mu_);
    return called_.wait_for(l, timeout, [&]() ABSL_NO_THREAD_SAFETY_ANALYSIS {
      return calls_.size() >= n;
    });
  }
  bool closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  // Shared by WaitCalls and WaitQueries, which wait for different conditions; notify_all is needed
  // because waking a single thread could pick the one whose condition has not changed.
  mutable std::condition_variable called_;
  bool fail_add_ ABSL_GUARDED_BY(mu_) = false;
  bool fail_remove_ ABSL_GUARDED_BY(mu_) = false;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  int64_t per_read_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<std::string> calls_ ABSL_GUARDED_BY(mu_);
  std::vector<core::ReadingFunc> queries_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, int64_t> traffic_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, int64_t> read_total_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, int> reads_ ABSL_GUARDED_BY(mu_);
};

// The real cache client, with GetAccount calls counted and Close's result
// replaceable.
class CountingClient : public client::Client {
 public:
  explicit CountingClient(std::unique_ptr<client::Client> inner)
      : inner_(std::move(inner)) {}
  absl::Status Close() override {
    // The inner client is closed even when close_error_ is set; the set error only replaces the
    // result that the caller sees.
    absl::Status status = inner_->Close();
    return close_error_.ok() ? status : close_error_;
  }
  absl::StatusOr<proto::Account> GetAccount(const std::string& hash) override {
    ++lookups;
    return inner_->GetAccount(hash);
  }
  void GetAccountAsync(const std::string& hash,
                       const client::CallOptions& options,
                       client::AccountFunc done) override {
    // Blocking and asynchronous lookups share one counter. Fetching the whole list with
    // GetAccounts or GetAccountsAsync does not add to it.
    ++lookups;
    inner_->GetAccountAsync(hash, options, std::move(done));
  }
  absl::StatusOr<client::AccountList> GetAccounts() override {
    return inner_->GetAccounts();
  }
  void GetAccountsAsync(client::ListFunc done) override {
    inner_->GetAccountsAsync(std::move(done));
  }
  absl::StatusOr<proto::AccountState> SetUsage(const std::string& hash,
                                               const std::string& username,
                                               double usage) override {
    return inner_->SetUsage(hash, username, usage);
  }
  void SetUsageAsync(const std::string& hash, const std::string& username,
                     double usage, client::StateFunc done) override {
    inner_->SetUsageAsync(hash, username, usage, std::move(done));
  }
  void Subscribe(client::EventFunc activate,
                 client::EventFunc deactivate) override {
    inner_->Subscribe(std::move(activate), std::move(deactivate));
  }

  // Atomic, so a test can read it while lookups are made on other threads.
  std::atomic<int> lookups{0};
  absl::Status close_error_;

 private:
  std::unique_ptr<client::Client> inner_;
};

// The uuid is the same for every account, so accounts made with the defaults differ by hash alone.
inline proto::Account MakeAccount(std::string hash, bool state = true,
                                  bool booster = true,
                                  std::string password = "secret") {
  proto::Account account;
  account.set_hash(std::move(hash));
  account.set_state(state);
  account.set_is_booster(booster);
  account.set_password(std::move(password));
  account.set_uuid("9f0b3a52-53c3-4b7e-a1f4-2a3c3c1d9e10");
  return account;
}

// SetUp starts the cache service and fills config_, but builds no agent: a test first adjusts
// config_, then calls Make, and only after that uses agent_, client_ or core_.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cache_.Start().ok());
    // The target is read only after Start has succeeded, and Make later builds the client from it.
    config_.Cache.Address = cache_.target();
    // Port 0 lets the system pick a free port, so tests running at the same time do not collide.
    config_.Listen = "127.0.0.1:0";
    config_.Metrics.TrafficRatio = 1;
    config_.Metrics.UpdateInterval = "50ms";
    status_path_ = dir_.File("stats.log");
  }

  void TearDown() override {
    // agent_ is null when a test never called Make. The order matters: the metrics thread uses a
    // raw pointer to the agent, so it is stopped and joined before the agent is released. A thread
    // still joinable at destruction would end the process.
    if (agent_) agent_->StopMetrics();
    if (metrics_.joinable()) metrics_.join();
    agent_.reset();
  }

  // Builds the agent; with_core false leaves it without a core driver.
  Agent& Make(bool with_core = true, Agent::Options options = {}) {
    logger::Config log_config;
    log_config.LogLevel = "debug";
    logger_ = std::make_shared<logger::Logger>(log_config, log_.sink());
    auto counting =
        std::make_shared<CountingClient>(client::New(config_.Cache, logger_));
    // Kept as a raw pointer before ownership moves on, so that tests can reach the counter and the
    // close error. core_ below is taken the same way, and is not set when with_core is false.
    client_ = counting.get();
    std::unique_ptr<core::Core> core;
    if (with_core) {
      auto fake = std::make_unique<FakeCore>();
      core_ = fake.get();
      core = std::move(fake);
    }
    agent_ = std::make_shared<Agent>(
        Params{counting, config_, logger_, nullptr}, std::move(core),
        openvpn::New(config_, status_path_), std::move(options));
    return *agent_;
  }

  void StartMetrics() {
    // Needs a prior Make. Call it again only after StopMetrics, since assigning over a thread that
    // is still joinable ends the process.
    metrics_ = std::thread([agent = agent_.get()] { agent->UpdateMetrics(); });
  }
  // Ends the loop and waits for every task it started.
  void StopMetrics() {
    agent_->StopMetrics();
    if (metrics_.joinable()) metrics_.join();
    // Comes after the join: once the loop has ended it can start no more tasks, so idle here is
    // final for the loop's work.
    agent_->WaitIdle();
  }
  void WriteStatus(const std::vector<openvpn::testing::Client>& clients) {
    openvpn::testing::WriteFile(status_path_,
                                openvpn::testing::StatusFile(clients));
  }

  devcache::Server cache_;
  config::Config config_;
  openvpn::testing::TempDir dir_;
  std::string status_path_;
  // Declared before logger_ and agent_, and so destroyed after them; the logger's sink points into
  // this object.
  LogSink log_;
  std::shared_ptr<logger::Logger> logger_;
  CountingClient* client_ = nullptr;
  FakeCore* core_ = nullptr;
  std::shared_ptr<Agent> agent_;
  std::thread metrics_;
};

}  // namespace api::testing

#endif  // TARN_TEST_API_FIXTURE_H_
