// The configuration record and its loader.
//
// The file is read once, while the components are built; the record is then
// handed on by value and nothing reads the file again. There are no defaults:
// an absent key leaves its field empty, false or 0.
#ifndef TARN_CONFIG_CONFIG_H_
#define TARN_CONFIG_CONFIG_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "cache/client/config.h"
#include "logger/logger.h"

namespace config {

struct Options {
  std::string Flow;        // "flow"
  std::string Encryption;  // "encryption"
};

struct Inbounds {
  bool Shadowsocks = false;  // "shadowsocks"
  bool OpenVPN = false;      // "openvpn": accepted, no effect
  std::string Trojan;        // "trojan": inbound tag, empty = not served
  std::string Vless;         // "vless"
  std::string Vmess;         // "vmess"
};

struct Endpoints {
  std::string Clash;              // "clash": accepted, no effect
  std::vector<std::string> Core;  // "core": Xray API targets, in order
  std::string Timeout;            // "timeout": core request deadline
  std::string Keepalive;          // "keepalive": ping interval, "0" = off
};

struct Metrics {
  double TrafficRatio = 0;     // "trafficRatio"
  std::string UpdateInterval;  // "updateInterval": a duration text
  std::string StateFile;       // "stateFile": empty = nothing kept
  bool BatchStats = false;     // "batchStats": one QueryStats per core
  std::string Resync;          // "resync": full-pass period; empty = off
};

struct Auth {
  // "fallback": a duration text; while the cache service cannot be reached,
  // /auth answers from an account list no older than this. Empty or 0: off.
  std::string Fallback;
};

struct Telemetry {
  // "listen": host:port of the /metrics, /healthz and /readyz listener;
  // empty = no telemetry listener.
  std::string Listen;
};

struct OpenVPN {
  // "status": the status file's path. Absent (or null): the fixed default
  // path; an empty text: OpenVPN accounting is off.
  std::optional<std::string> Status;
};

// A source of configuration: built-in values that come before the file, and
// the path of the file.
class configuration {
 public:
  virtual ~configuration() = default;
  virtual std::map<std::string, std::string> Env() const = 0;
  virtual std::string Path() const = 0;
};

struct Config : configuration {
  std::string Core;             // "core"
  std::string Listen;           // "listen"
  int64_t MaxConnections = 0;   // "maxConnections": 0 = from the fd limit
  client::Config Cache;         // "cache"
  logger::Config Logger;        // "logger"
  config::Options Options;      // "options"
  config::Inbounds Inbounds;    // "inbounds"
  config::Endpoints Endpoints;  // "endpoints"
  config::Metrics Metrics;      // "metrics"
  config::OpenVPN OpenVPN;      // "openvpn"
  config::Telemetry Telemetry;  // "telemetry"
  config::Auth Auth;            // "auth"

  // As a source: no built-in values, and the path from the command line.
  std::map<std::string, std::string> Env() const override { return {}; }
  std::string Path() const override;
};

// The process-wide path that the command line sets and Config::Path returns.
void SetPath(std::string path);

// Looks a variable up; returns false when it is not set.
using Lookup = std::function<bool(const std::string& name, std::string* value)>;

// Loads a record from a source, expanding variables through lookup (the
// process environment when null). Returns the error text on failure, exactly
// as it is to be shown to the operator.
absl::StatusOr<Config> Load(const configuration& source, Lookup lookup = {});

// Load without its final Validate: the file read, merged, expanded and
// decoded as a start does, for a caller that reports every problem of the
// record (see Problems) rather than the first.
absl::StatusOr<Config> Decode(const configuration& source, Lookup lookup = {});

// Loads the record; on failure writes the error as one standard-error log
// line ("YYYY/MM/DD HH:MM:SS message", local time) and ends the process with
// status 1.
Config NewConfig(const configuration& source);

}  // namespace config

#endif  // TARN_CONFIG_CONFIG_H_
