// The agent: the one object that holds the process's links to the outside
// (cache client, core driver, OpenVPN reader, HTTP server) and runs account
// synchronisation, metering and the /auth endpoint.
#ifndef TARN_API_API_H_
#define TARN_API_API_H_

#include <memory>

#include "absl/status/status.h"
#include "cache/client/client.h"
#include "config/config.h"
#include "logger/logger.h"
#include "telemetry/telemetry.h"

namespace api {

// The constructor's inputs.
struct Params {
  std::shared_ptr<client::Client> Cache;
  config::Config Config;
  std::shared_ptr<logger::Logger> Logger;
  // What the agent counts goes here; null: a registry nobody reads.
  std::shared_ptr<telemetry::Telemetry> Telemetry;
};

class API {
 public:
  virtual ~API() = default;

  // Starts the HTTP endpoint in the background; returns at once.
  virtual void Listen() = 0;
  // Fetches every account and starts adding them; returns once the list has
  // been fetched, while the additions go on in the background.
  virtual void LoadAccounts() = 0;
  // The metering loop: returns once Close (or the agent's end) stops it;
  // an unreadable metrics.updateInterval ends the process instead. Run it
  // on a thread of its own.
  virtual void UpdateMetrics() = 0;
  // Starts following the event stream in the background; returns at once.
  virtual void ReceiveEvents() = 0;
  // Shuts the HTTP server down, giving requests under way up to 30 s (one
  // that runs out is logged, not returned); stops the metering, giving the
  // reports in flight up to 5 s, and writes the state file; then closes the
  // cache client and the core driver, returning the first error of those
  // two closes.
  virtual absl::Status Close() = 0;
};

// Builds the agent: the Xray driver when config.Core is "xray" in any case
// (which may end the process, see xray::New), and the OpenVPN reader on
// openvpn.status: "/stats.log" when absent, none (accounting off) when
// empty. Loads metrics.stateFile when set, logging only a file it cannot
// use.
std::shared_ptr<API> New(Params params);

}  // namespace api

#endif  // TARN_API_API_H_
