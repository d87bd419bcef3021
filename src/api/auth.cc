#include "api/auth.h"

#include <string>
#include <utility>
#include <vector>

#include "api/hash.h"
#include "http/query.h"

namespace api {
namespace {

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

http::Handler AuthHandler(std::shared_ptr<client::Client> cache,
                          std::shared_ptr<telemetry::Telemetry> telemetry,
                          std::shared_ptr<memory::Trimmer> trimmer) {
  return [cache = std::move(cache), telemetry = std::move(telemetry),
          trimmer = std::move(trimmer)](const http::Request& request,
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
    trimmer->Started();
    cache->GetAccountAsync(
        AccountHash(values[0], values[1]),
        [respond = std::move(respond), telemetry, trimmer,
         started = std::chrono::steady_clock::now()](
            absl::StatusOr<proto::Account> account) {
          http::Reply reply = Verdict(account);
          telemetry->AuthAnswered(reply.status == 200, account.status().code(),
                                  std::chrono::steady_clock::now() - started);
          respond(std::move(reply));
          trimmer->Ended();
        });
  };
}

}  // namespace api
