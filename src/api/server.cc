#include "absl/strings/str_cat.h"
#include "api/agent.h"
#include "api/connections.h"
#include "api/errors.h"
#include "api/hash.h"
#include "http/query.h"
#include "http/router.h"

namespace api {
namespace {

constexpr std::string_view kRoute = "/auth";

// The answer to a lookup: only an enabled booster account with a password
// passes.
http::Reply Verdict(const absl::StatusOr<proto::Account>& account) {
  if (account.ok() && !account->password().empty() && account->is_booster() &&
      account->state()) {
    http::Reply ok;
    ok.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    ok.body = "*ok*";
    return ok;
  }
  return http::ErrorReply(401, "Unauthorized");
}

}  // namespace

void Agent::Listen() {
  http::Options options;
  options.max_connections = ConnectionBound(config_.MaxConnections);
  // A burst of /auth work ends when its lookups are answered and its
  // connections (a buffer of up to the header limit each) have closed.
  options.on_open = [trimmer = lookups_trimmer_] { trimmer->Started(); };
  options.on_close = [trimmer = lookups_trimmer_] { trimmer->Ended(); };
  server_ = std::make_unique<http::Server>(
      config_.Listen, http::Router({{std::string(kRoute), Authenticate()}}),
      options);
  logger_->Info("[ingress] receive incoming requests");
  absl::Status status = server_->Start();
  telemetry_->AuthListening(status);
  if (!status.ok()) {
    logger_->Error("failed to start listener", {{"error", ErrorText(status)}});
  }
}

int Agent::HttpPort() const { return server_ ? server_->port() : 0; }

http::Handler Agent::Authenticate() {
  return [this](const http::Request& request, http::Respond respond) {
    // Only a POST is worth the query's decoding, and then only its first
    // username and password: the network thread spends no more on a
    // request than one pass over its target, which the header limit bounds.
    if (request.method != "POST") {
      return respond(http::Reply{});  // 200, empty
    }
    auto target = http::SplitTarget(request.target);
    std::vector<std::string> values = http::FirstValues(
        target ? target->raw_query : "", {"username", "password"});
    const std::string& username = values[0];
    const std::string& password = values[1];
    lookups_trimmer_->Started();
    cache_->GetAccountAsync(AccountHash(username, password),
                            [respond = std::move(respond),
                             telemetry = telemetry_, trimmer = lookups_trimmer_,
                             started = std::chrono::steady_clock::now()](
                                absl::StatusOr<proto::Account> account) {
                              http::Reply reply = Verdict(account);
                              telemetry->AuthAnswered(
                                  reply.status == 200, account.status().code(),
                                  std::chrono::steady_clock::now() - started);
                              respond(std::move(reply));
                              trimmer->Ended();
                            });
  };
}

}  // namespace api
