#include "api/auth.h"

#include <algorithm>
#include <chrono>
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

// The lookup ends this much before the connection's own deadline, so that
// an answer from the list (auth.fallback) still reaches the client.
constexpr std::chrono::seconds kAnswerRoom{1};

// The lookup's bounds for `request`: it ends before the connection does,
// and at once when the connection closes without waiting for it.
client::CallOptions LookupOptions(const http::Request& request) {
  client::CallOptions options;
  if (request.deadline != std::chrono::steady_clock::time_point::max()) {
    const auto now = std::chrono::steady_clock::now();
    const auto left = request.deadline - now;
    // A tenth of a short limit: tests run the server with small ones.
    const auto room =
        std::min<std::chrono::steady_clock::duration>(kAnswerRoom, left / 10);
    options.deadline = request.deadline - room;
  }
  if (request.on_close) {
    options.cancel = std::make_shared<client::Cancellation>();
    *request.on_close = [cancel = options.cancel] { cancel->Cancel(); };
  }
  return options;
}

}  // namespace

http::Handler AuthHandler(AuthLinks links) {
  // One reference per lookup in flight, not one per link.
  auto shared = std::make_shared<const AuthLinks>(std::move(links));
  return [shared = std::move(shared)](const http::Request& request,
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
    shared->trimmer->Started();
    const std::string hash = AccountHash(values[0], values[1]);
    // The lookup's answer keeps the hash as its 16 bytes, which the account
    // list is searched by, rather than as a text of its own.
    shared->cache->GetAccountAsync(
        hash, LookupOptions(request),
        [shared, key = core::KeyOf(hash), respond = std::move(respond),
         started = std::chrono::steady_clock::now()](
            absl::StatusOr<proto::Account> account) {
          const AuthLinks& links = *shared;
          const auto elapsed = std::chrono::steady_clock::now() - started;
          std::optional<LoginList::Verdict> listed;
          if (Unreachable(account.status())) {
            listed = links.logins->Answer(key);
          } else {
            links.logins->ServiceAnswered();
          }
          if (listed) {
            if (links.logins->AnsweringFromList()) {
              links.logger->Info("answering logins from the account list",
                                 {{"age", absl::FormatDuration(
                                              absl::FromChrono(listed->age))}});
            }
            links.telemetry->AuthAnsweredFromList(listed->accepted, elapsed);
            respond(listed->accepted ? Accepted()
                                     : http::ErrorReply(401, "Unauthorized"));
          } else {
            http::Reply reply = Verdict(account);
            links.telemetry->AuthAnswered(reply.status == 200,
                                          account.status().code(), elapsed);
            respond(std::move(reply));
          }
          links.trimmer->Ended();
        });
  };
}

}  // namespace api
