/*
 * Runs one tarn process against servers living in the test process. The constructor prepares the
 * temp dir and the cores; Start brings up the servers, then the relays, picks ports, writes the
 * configuration and hands over to StartTarn. What a later start needs is kept in dir_/config.yaml,
 * descriptor_limit_ and await_subscription_, so Restart takes no options. The user queries read
 * the simulated cores' models directly and never ask tarn.
 */
#include "e2e/node.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/core/xray/api.h"
#include "api/hash.h"
#include "process/wait.h"

namespace e2e {

// The same `i` gives the same account: 3 gives "pass3" and the hash of "user3" with it. The id
// uses the hash's first 32 characters, and substr throws if there are fewer than 20.
proto::Account MakeAccount(int i) {
  const std::string password = "pass" + std::to_string(i);
  const std::string hash =
      api::AccountHash("user" + std::to_string(i), password);
  proto::Account account;
  account.set_hash(hash);
  account.set_state(true);
  account.set_is_booster(true);
  account.set_password(password);
  // The hash's digits as 8-4-4-4-12: a well-formed, distinct id.
  account.set_uuid(hash.substr(0, 8) + "-" + hash.substr(8, 4) + "-" +
                   hash.substr(12, 4) + "-" + hash.substr(16, 4) + "-" +
                   hash.substr(20, 12));
  return account;
}

bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout) {
  return process::WaitUntil(condition, timeout);
}

int FreePort() { return process::FreePort(); }

Node::Node(devcache::Options cache_options, coresim::Version xray)
    : cache_(std::move(cache_options)) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "tarn-e2e-XXXXXX").string();
  // mkdtemp fills in the X's in place. On failure dir_ stays empty, which makes Start return false
  // and the destructor skip the deletion.
  if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
  for (auto& core : cores_) {
    coresim::Options options;
    options.inbounds = {{kTrojanTag, coresim::Protocol::kTrojan},
                        {kVlessTag, coresim::Protocol::kVless}};
    options.version = xray;
    core = std::make_unique<coresim::Server>(options);
  }
}

// tarn goes first, while its servers still run, and the directory last, since its configuration
// and possibly its state file are there. The error_code overload keeps a failed deletion from
// throwing out of the destructor.
Node::~Node() {
  tarn_.reset();
  cache_relay_.Stop();
  core_relay_.Stop();
  cache_.ReleaseHung();
  cache_.Stop();
  for (auto& core : cores_) core->Stop();
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

// After a false return, whatever did start keeps running until the destructor.
bool Node::Start(const Options& options) {
  if (dir_.empty()) return false;
  for (int i = 0; i < options.accounts; ++i) cache_.PutAccount(MakeAccount(i));
  if (!cache_.Start().ok()) return false;
  for (auto& core : cores_) {
    if (!core->Start().ok()) return false;
  }
  // A relay is given its server's target, so the servers are started before it.
  if (options.relay_cache && !cache_relay_.Start(cache_.target()).ok()) {
    return false;
  }
  if (options.relay_core && !core_relay_.Start(cores_[0]->target()).ok()) {
    return false;
  }
  // Both ports must be set before WriteConfig, which reads them from the members.
  http_port_ = FreePort();
  telemetry_port_ = options.telemetry ? FreePort() : 0;
  descriptor_limit_ = options.descriptor_limit;
  await_subscription_ = options.await_subscription;
  WriteConfig(options);
  return StartTarn();
}

bool Node::StartTarn() {
  std::vector<std::string> args = {"-config", dir_ + "/config.yaml"};
  if (descriptor_limit_ > 0) {
    const std::string limit = std::to_string(descriptor_limit_);
    // A limit of 64 yields `prlimit --nofile=64:64 <binary> -config <dir>/config.yaml`. prlimit
    // execs the program, so the child's pid is tarn's own and StopTarn's signal reaches it.
    args.insert(args.begin(), {"--nofile=" + limit + ":" + limit, Binary()});
    tarn_ = std::make_unique<process::Child>("/usr/bin/prlimit", args);
  } else {
    tarn_ = std::make_unique<process::Child>(Binary(), args);
  }
  return tarn_->WaitFor({"\"[events] subscribed to events upstream\""}, 1,
                        15s) &&
         (!await_subscription_ || cache_.WaitForSubscribers(1, 10s));
}

// Needs an earlier StartTarn, as tarn_ is dereferenced. The ended child stays in tarn_, so its
// output can still be read.
bool Node::StopTarn() {
  tarn_->Signal(SIGTERM);
  return tarn_->Wait(20s) == 0;
}

// An unclean exit ends it here: no new process is started.
bool Node::Restart() { return StopTarn() && StartTarn(); }

// A two-space key belongs to the top-level section opened last, so the order of the writes
// matters. Options left empty write no key at all. The stream is flushed on return, before tarn
// reads the file.
std::string Node::WriteConfig(const Options& options) const {
  const std::string path = dir_ + "/config.yaml";
  std::ofstream out(path);
  out << "core: xray\n"
      << "listen: 127.0.0.1:" << http_port_ << "\n"
      << "cache:\n  address: "
      << (options.relay_cache ? cache_relay_.target() : cache_.target())
      << "\n";
  if (!options.cache_keepalive.empty()) {
    out << "  keepalive: " << options.cache_keepalive << "\n";
  }
  if (!options.cache_timeout.empty()) {
    out << "  timeout: " << options.cache_timeout << "\n";
  }
  if (!options.cache_tls.empty()) out << "  tls:\n" << options.cache_tls;
  out << "logger:\n  debug: false\n  encode: json\n  loglevel: debug\n"
      << "inbounds:\n  shadowsocks: "
      << (options.shadowsocks ? "true" : "false") << "\n"
      << "  trojan: " << kTrojanTag << "\n  vless: " << kVlessTag << "\n"
      << "endpoints:\n  core:\n";
  // Keep the order of cores_: CoreOf uses a position as an index into that array.
  for (size_t i = 0; i < cores_.size(); ++i) {
    const bool relayed = i == 0 && options.relay_core;
    out << "    - " << (relayed ? core_relay_.target() : cores_[i]->target())
        << "\n";
  }
  if (!options.core_timeout.empty()) {
    out << "  timeout: " << options.core_timeout << "\n";
  }
  if (!options.core_keepalive.empty()) {
    out << "  keepalive: " << options.core_keepalive << "\n";
  }
  out << "metrics:\n  trafficRatio: 1\n  updateInterval: " << options.interval
      << "\n";
  if (!options.state_file.empty()) {
    out << "  stateFile: " << options.state_file << "\n";
  }
  if (options.batch_stats) out << "  batchStats: true\n";
  if (!options.resync.empty()) out << "  resync: " << options.resync << "\n";
  if (!options.openvpn_status.empty()) {
    out << "openvpn:\n  status: " << options.openvpn_status << "\n";
  }
  if (!options.auth_fallback.empty()) {
    out << "auth:\n  fallback: " << options.auth_fallback << "\n";
  }
  if (telemetry_port_ != 0) {
    out << "telemetry:\n  listen: 127.0.0.1:" << telemetry_port_ << "\n";
  }
  return path;
}

coresim::Server& Node::CoreOf(const std::string& hash) {
  return *cores_[xray::Position(hash, cores_.size())];
}

// Not the opposite of HoldsNone: with the user gone from VLESS but still in Trojan, both return
// false.
bool Node::HasUser(const std::string& hash) {
  const std::vector<std::string> users = CoreOf(hash).model().Users(kVlessTag);
  return std::find(users.begin(), users.end(), hash) != users.end();
}

bool Node::HoldsNone(const std::string& hash) {
  for (const char* tag : {kVlessTag, kTrojanTag}) {
    const std::vector<std::string> users = CoreOf(hash).model().Users(tag);
    if (std::find(users.begin(), users.end(), hash) != users.end()) return false;
  }
  return true;
}

// Counting one inbound counts each account once: three accounts added to both inbounds give 3, not
// 6.
size_t Node::UserCount() {
  size_t n = 0;
  for (auto& core : cores_) n += core->model().Users(kVlessTag).size();
  return n;
}

}  // namespace e2e
