#include "api/auth.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "api/hash.h"
#include "http/query.h"

namespace api {
namespace {

// The answer to a lookup: only an enabled booster account with a password
// passes.
http::Reply Accepted() {
  http::Reply ok;
  ok.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  ok.body = "*ok*";
  return ok;
}

http::Reply Verdict(const absl::StatusOr<proto::Account>& account) {
  if (account.ok() && !account->password().empty() && account->is_booster() &&
      account->state()) {
    return Accepted();
  }
  return http::ErrorReply(401, "Unauthorized");
}

// The lookup never reached a service that could answer.
bool Unreachable(const absl::Status& status) {
  return absl::IsUnavailable(status) || absl::IsDeadlineExceeded(status);
}

}  // namespace

http::Handler AuthHandler(AuthLinks links) {
  return [links = std::move(links)](const http::Request& request,
                                    http::Respond respond) {
    // Only a POST is worth the query's decoding, and then only its first
    // username and password: the network thread spends no more on a
    // request than one pass over its target, which the header limit bounds.
    if (request.method != "POST") {
      return respond(http::Reply{});  // 200, empty
    }
    auto target = http::SplitTarget(request.target);
    std::vector<std::string> values = http::FirstValues(
        target ? target->raw_query : "", {"username", "password"});
    links.trimmer->Started();
    std::string hash = AccountHash(values[0], values[1]);
    links.cache->GetAccountAsync(
        hash, [links, hash, respond = std::move(respond),
               started = std::chrono::steady_clock::now()](
                  absl::StatusOr<proto::Account> account) {
          const auto elapsed = std::chrono::steady_clock::now() - started;
          std::optional<LoginList::Verdict> listed;
          if (Unreachable(account.status())) {
            listed = links.logins->Answer(hash);
          } else {
            links.logins->ServiceAnswered();
          }
          if (listed) {
            if (links.logins->AnsweringFromList()) {
              links.logger->Info(
                  "answering logins from the account list",
                  {{"age", absl::FormatDuration(absl::FromChrono(listed->age))}});
            }
            links.telemetry->AuthAnsweredFromList(listed->accepted, elapsed);
            respond(listed->accepted ? Accepted()
                                     : http::ErrorReply(401, "Unauthorized"));
          } else {
            http::Reply reply = Verdict(account);
            links.telemetry->AuthAnswered(
                reply.status == 200, account.status().code(), elapsed);
            respond(std::move(reply));
          }
          links.trimmer->Ended();
        });
  };
}

}  // namespace api
