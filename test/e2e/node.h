// One node as the fault tests see it: the real tarn binary, an in-process
// development cache service and two simulated Xray cores on loopback ports
// (optionally behind relays that can freeze), and a configuration file in a
// temp dir (JSON log lines at debug level, a short metering interval).
//
// Thread-safety: the servers and the process are thread-safe (see their
// headers); the node itself belongs to the test's thread.
#ifndef TARN_TEST_E2E_NODE_H_
#define TARN_TEST_E2E_NODE_H_

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "coresim/coresim.h"
#include "devcache/devcache.h"
#include "e2e/binary.h"
#include "process/child.h"
#include "relay/relay.h"
#include "service.pb.h"

namespace e2e {

inline constexpr int64_t kMiB = 1 << 20;
// What precedes a log line's message in the JSON encoding.
inline const std::string kMsg = "\"msg\":\"";

using namespace std::chrono_literals;

constexpr char kTrojanTag[] = "trojan";
constexpr char kVlessTag[] = "vless";

// An enabled account "user<i>" with the password "pass<i>", no own port.
proto::Account MakeAccount(int i);

// Polls `condition` until it holds; false after `timeout`.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout);

// A loopback port that was free a moment ago.
int FreePort();

class Node {
 public:
  struct Options {
    int accounts = 3;                // MakeAccount(0 .. accounts-1)
    std::string interval = "300ms";  // metrics.updateInterval
    std::string core_timeout{};      // endpoints.timeout; empty: not set
    std::string openvpn_status{};    // openvpn.status, when not empty
    std::string state_file{};        // metrics.stateFile, when not empty
    // When set, tarn runs under this descriptor limit, soft and hard
    // (through prlimit).
    int descriptor_limit = 0;
    std::string cache_keepalive{};  // cache.keepalive; empty: no key
    std::string cache_timeout{};    // cache.timeout; empty: no key
    std::string auth_fallback{};    // auth.fallback; empty: no key
    std::string core_keepalive{};   // endpoints.keepalive; empty: no key
    bool batch_stats = false;       // metrics.batchStats
    bool shadowsocks = false;       // inbounds.shadowsocks
    std::string resync{};           // metrics.resync; empty: no key
    // Whether tarn reaches the cache service, and core 0, through a relay.
    bool relay_cache = false;
    bool relay_core = false;
    // Whether tarn serves telemetry (telemetry.listen on a free port).
    bool telemetry = false;
    // Lines of the cache.tls section, each "    key: value\n"; empty: none.
    std::string cache_tls{};
    // Whether Start waits for the service to see tarn's subscription (a
    // link that is meant to fail never gets there).
    bool await_subscription = true;
  };

  // The cores answer as Xray release `xray`.
  explicit Node(devcache::Options cache_options = {},
                coresim::Version xray = {});
  ~Node();  // kills tarn, stops the servers, removes the temp dir

  // Starts the servers with `options`, writes the configuration and starts
  // tarn; true once tarn has subscribed to the event stream.
  bool Start(const Options& options);
  bool Start() { return Start(Options{}); }
  // Stops tarn with SIGTERM (true only for a clean exit) and starts it
  // again with the same configuration; true once it has subscribed again.
  bool Restart();
  // Stops tarn with SIGTERM; true for a clean exit.
  bool StopTarn();
  bool StartTarn();

  devcache::Server& cache() { return cache_; }
  coresim::Server& core(size_t i) { return *cores_[i]; }
  // The relays in front of the cache service and of core 0, when used.
  relay::Relay& cache_relay() { return cache_relay_; }
  relay::Relay& core_relay() { return core_relay_; }
  process::Child& tarn() { return *tarn_; }
  int http_port() const { return http_port_; }
  // The telemetry listener's port (0 when not configured).
  int telemetry_port() const { return telemetry_port_; }
  const std::string& dir() const { return dir_; }

  // Whether the core that carries `hash` holds it as a user of the VLESS
  // inbound (and of the Trojan one, which is always added with it).
  bool HasUser(const std::string& hash);
  // Whether neither the VLESS nor the Trojan inbound holds `hash`: a removal
  // under way has taken one and not yet the other.
  bool HoldsNone(const std::string& hash);
  // Users of the VLESS inbound over both cores.
  size_t UserCount();
  // The core that carries `hash`.
  coresim::Server& CoreOf(const std::string& hash);

 private:
  std::string WriteConfig(const Options& options) const;

  std::string dir_;
  devcache::Server cache_;
  std::array<std::unique_ptr<coresim::Server>, 2> cores_;
  relay::Relay cache_relay_;
  relay::Relay core_relay_;
  int http_port_ = 0;
  int telemetry_port_ = 0;
  int descriptor_limit_ = 0;
  bool await_subscription_ = true;
  std::unique_ptr<process::Child> tarn_;
};

}  // namespace e2e

#endif  // TARN_TEST_E2E_NODE_H_
