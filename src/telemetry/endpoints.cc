// The listener's endpoints, the scrape and the readiness checks.
#include <prometheus/text_serializer.h>

#include <sstream>

#include "absl/strings/str_cat.h"
#include "http/router.h"
#include "telemetry/state.h"
#include "telemetry/telemetry.h"

namespace telemetry {
namespace {

constexpr char kExpositionType[] = "text/plain; version=0.0.4; charset=utf-8";
constexpr char kTextType[] = "text/plain; charset=utf-8";

http::Reply Text(unsigned status, std::string body, const char* type) {
  http::Reply reply;
  reply.status = status;
  // nosniff tells browsers to keep to the declared type rather than guess one from the body.
  reply.headers = {{"Content-Type", type},
                   {"X-Content-Type-Options", "nosniff"}};
  reply.body = std::move(body);
  return reply;
}

// Only GET (and HEAD, which the server answers without the body) reads.
bool Reads(const http::Request& request) {
  return request.method == "GET" || request.method == "HEAD";
}

// An empty `failure` means the check passed. `ready` is only ever cleared here, so one counted
// failure stands whatever the later checks find.
void Check(std::string* body, bool* ready, const std::string& name,
           const std::string& failure, bool counts = true) {
  if (failure.empty()) {
    absl::StrAppend(body, "[+] ", name, "\n");
  } else {
    absl::StrAppend(body, "[-] ", name, ": ", failure, "\n");
    if (counts) *ready = false;
  }
}

}  // namespace

// Runs through all the checks even after a failure, so the body lists every problem at once. It
// also sets the gauges for readiness, the cores and the stream, so a probe of /readyz refreshes
// them as a scrape does. The two mutexes are taken one after the other, never nested.
bool Telemetry::Ready(std::string* body) const {
  bool ready = true;
  body->clear();
  {
    std::lock_guard lock(state_->mu);
    Check(body, &ready, "listener",
          !state_->listener_known ? "not started"
          : state_->listener.ok() ? ""
                                  : std::string(state_->listener.message()));
  }
  std::string load;
  if (!state_->load_finished) {
    load = "start-up load not finished";
  } else if (!state_->accounts_fetched) {
    load = "account list not fetched yet";
  }
  Check(body, &ready, "load", load);
  {
    std::lock_guard lock(state_->cores_mu);
    for (const auto& core : state_->cores) {
      const int code = core->last_code.load(std::memory_order_relaxed);
      // Only these two codes count as no answer. A core whose latest request ended in NOT_FOUND
      // did respond and passes, while UNAVAILABLE gives "latest request failed with UNAVAILABLE".
      const bool answered =
          code != static_cast<int>(absl::StatusCode::kUnavailable) &&
          code != static_cast<int>(absl::StatusCode::kDeadlineExceeded);
      Check(body, &ready, "core " + core->target,
            answered ? ""
                     : absl::StrCat("latest request failed with ",
                                    absl::StatusCodeToString(
                                        static_cast<absl::StatusCode>(code))));
      core->up->Set(answered ? 1 : 0);
    }
  }
  std::function<bool()> stream;
  {
    std::lock_guard lock(state_->mu);
    // Copied under the lock but called after its release, so a slow probe, or one that takes the
    // same mutex, holds nobody up. An unset probe counts as a stream that is down; calling it
    // would throw.
    stream = state_->stream_probe;
  }
  const bool stream_up = stream && stream();
  state_->stream_up->Set(stream_up ? 1 : 0);
  // Every node shares the cache service: failing here would mark the whole
  // fleet unready at once, so the link is shown but never counts.
  Check(body, &ready, "cache", stream_up ? "" : "event stream down",
        /*counts=*/false);
  state_->ready->Set(ready ? 1 : 0);
  return ready;
}

std::string Telemetry::Scrape() const {
  std::string ignored;
  (void)Ready(&ignored);  // sets tarn_ready, tarn_core_up, the stream gauge
  std::function<Pending()> probe;
  std::function<size_t()> shared_ports;
  {
    std::lock_guard lock(state_->mu);
    probe = state_->pending_probe;
    shared_ports = state_->shared_ports_probe;
  }
  // The gauges below are set before Collect, so the text shows the values of this scrape and not
  // of the one before.
  const Pending pending = probe ? probe() : Pending{};
  // Index 0 is the "core" source and 1 is "openvpn", the order in which the series were
  // registered.
  state_->pending_bytes[0]->Set(pending.core_bytes);
  state_->pending_bytes[1]->Set(pending.openvpn_bytes);
  state_->shared_ports->Set(shared_ports ? static_cast<double>(shared_ports())
                                         : 0);
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, state_->registry.Collect());
  return out.str();
}

// The handlers capture `this`, so the Telemetry object must stay alive and in place for as long as
// the router may be called.
http::Handler Telemetry::Handler() {
  auto method_not_allowed = [] {
    return http::ErrorReply(405, "Method Not Allowed");
  };
  http::Routes routes;
  routes["/metrics"] = [this, method_not_allowed](const http::Request& request,
                                                  http::Respond respond) {
    if (!Reads(request)) return respond(method_not_allowed());
    respond(Text(200, Scrape(), kExpositionType));
  };
  // Looks at no state: it answers 200 whenever the server can answer at all, even while /readyz
  // gives 503.
  routes["/healthz"] = [method_not_allowed](const http::Request& request,
                                            http::Respond respond) {
    if (!Reads(request)) return respond(method_not_allowed());
    respond(Text(200, "ok\n", kTextType));
  };
  routes["/readyz"] = [this, method_not_allowed](const http::Request& request,
                                                 http::Respond respond) {
    if (!Reads(request)) return respond(method_not_allowed());
    std::string body;
    const bool ready = Ready(&body);
    // The body is the same list of checks in both cases, so a 503 names what failed.
    respond(Text(ready ? 200 : 503, std::move(body), kTextType));
  };
  return http::Router(std::move(routes));
}

absl::Status Telemetry::Serve(const std::string& address) {
  http::Options options;
  options.max_connections = 64;  // scrapers and probes, never many
  // Stored before Start, so port() asks this server even if starting it failed.
  server_ = std::make_unique<http::Server>(address, Handler(), options);
  return server_->Start();
}

// 0 until Serve has made a server.
int Telemetry::port() const { return server_ ? server_->port() : 0; }

}  // namespace telemetry
