#include "absl/strings/str_cat.h"
#include "api/agent.h"
#include "api/errors.h"
#include "api/hash.h"
#include "api/query.h"

namespace api {
namespace {

constexpr std::string_view kRoute = "/auth";

// Sends /auth to the handler and every other path to the standard 404.
HttpHandler Router(HttpHandler auth) {
  return [auth = std::move(auth)](const HttpRequest& request,
                                  HttpRespond respond) {
    auto target = SplitTarget(request.target);
    if (!target) return respond(ErrorReply(400, "400 Bad Request"));
    if (target->path != kRoute) {
      return respond(ErrorReply(404, "404 page not found"));
    }
    auth(request, std::move(respond));
  };
}

// The answer to a lookup: only an enabled booster account with a password
// passes.
HttpReply Verdict(const absl::StatusOr<proto::Account>& account) {
  if (account.ok() && !account->password().empty() && account->is_booster() &&
      account->state()) {
    HttpReply ok;
    ok.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    ok.body = "*ok*";
    return ok;
  }
  return ErrorReply(401, "Unauthorized");
}

}  // namespace

void Agent::Listen() {
  server_ =
      std::make_unique<HttpServer>(config_.Listen, Router(Authenticate()));
  logger_->Info("[ingress] receive incoming requests");
  if (absl::Status status = server_->Start(); !status.ok()) {
    logger_->Error("failed to start listener", {{"error", ErrorText(status)}});
  }
}

int Agent::HttpPort() const { return server_ ? server_->port() : 0; }

HttpHandler Agent::Authenticate() {
  return [this](const HttpRequest& request, HttpRespond respond) {
    auto target = SplitTarget(request.target);
    QueryValues query = ParseQuery(target ? target->raw_query : "");
    std::string username = FirstValue(query, "username");
    std::string password = FirstValue(query, "password");
    if (request.method != "POST") return respond(HttpReply{});  // 200, empty
    cache_->GetAccountAsync(
        AccountHash(username, password),
        [respond = std::move(respond)](absl::StatusOr<proto::Account> account) {
          respond(Verdict(account));
        });
  };
}

}  // namespace api
