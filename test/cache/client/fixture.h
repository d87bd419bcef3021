// A development cache service on a loopback port, a client to it, and a
// logger whose lines the test can read.
#ifndef TARN_TEST_CACHE_CLIENT_FIXTURE_H_
#define TARN_TEST_CACHE_CLIENT_FIXTURE_H_

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cache/client/client.h"
#include "devcache/devcache.h"
#include "gtest/gtest.h"
#include "logger/logger.h"

namespace client {

using namespace std::chrono_literals;

// Lines written by the logger.
class LogCapture {
 public:
  logger::Sink Sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
      return std::string();
    };
  }
  // Lines whose message is `msg`.
  size_t Count(const std::string& msg) const {
    std::lock_guard lock(mu_);
    return CountLocked(msg);
  }
  bool WaitFor(const std::string& msg, size_t n,
               std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return CountLocked(msg) >= n; });
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  size_t CountLocked(const std::string& msg) const {
    size_t n = 0;
    for (const auto& line : lines_) {
      if (line.find("\"msg\":\"" + msg + "\"") != std::string::npos) ++n;
    }
    return n;
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Calls made by the Subscribe callbacks, as "activate:<id>" texts.
class EventLog {
 public:
  EventFunc Func(const std::string& kind) {
    return [this, kind](const std::string& id) {
      std::lock_guard lock(mu_);
      calls_.push_back(kind + ":" + id);
      cv_.notify_all();
    };
  }
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

// The client configuration for `address`; without warnings for the fields
// that a test leaves out.
inline Config ConfigFor(const std::string& address,
                        const std::string& keepalive = "", TLS tls = {}) {
  Config config;
  config.Address = address;
  config.Keepalive = keepalive;
  config.TLS = std::move(tls);
  return config;
}

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start().ok());
    log_ = std::make_shared<logger::Logger>(logger::Config{}, capture_.Sink());
  }
  void TearDown() override {
    if (client_) client_->Close().IgnoreError();
    if (subscriber_.joinable()) subscriber_.join();
  }

  void Connect(const std::string& target) {
    client_ = New(ConfigFor(target), log_);
  }
  // Runs Subscribe on its own thread; TearDown closes and joins it.
  void StartSubscriber() {
    subscriber_ = std::thread([this] {
      client_->Subscribe(events_.Func("activate"), events_.Func("deactivate"));
      subscribe_returned_ = true;
    });
  }

  devcache::Server server_;
  LogCapture capture_;
  std::shared_ptr<logger::Logger> log_;
  std::unique_ptr<Client> client_;
  EventLog events_;
  std::thread subscriber_;
  std::atomic<bool> subscribe_returned_{false};
};

inline proto::Account MakeAccount(const std::string& hash, int64_t port = 0) {
  proto::Account account;
  account.set_hash(hash);
  account.set_state(true);
  account.set_port(port);
  account.set_uuid("uuid-" + hash);
  account.set_password("pw-" + hash);
  return account;
}

}  // namespace client

#endif  // TARN_TEST_CACHE_CLIENT_FIXTURE_H_
