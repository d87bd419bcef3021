// The /auth handler: a POST whose query carries a username and a password
// is answered "*ok*" when the cache service holds the account they name as
// enabled, with a password, and allowed on the VPN; 401 otherwise.
#ifndef TARN_API_AUTH_H_
#define TARN_API_AUTH_H_

#include <memory>

#include "api/logins.h"
#include "cache/client/client.h"
#include "http/server.h"
#include "logger/logger.h"
#include "memory/trim.h"
#include "telemetry/telemetry.h"

namespace api {

// The HTTP server calls the handler on its one network thread, so it never
// waits: it starts the cache lookup and answers from the lookup's
// completion, on a thread of the gRPC library. The lookup ends before the
// connection's deadline, leaving room for the answer, and is cancelled when
// the connection closes first. `trimmer` counts the lookups under way (see
// memory/trim.h). When the service cannot be reached (the
// lookup ends UNAVAILABLE or DEADLINE_EXCEEDED, never when the service
// answered), `logins` answers if its list is young enough (auth.fallback),
// logged once per outage as "answering logins from the account list".
struct AuthLinks {
  std::shared_ptr<client::Client> cache;
  std::shared_ptr<telemetry::Telemetry> telemetry;
  std::shared_ptr<memory::Trimmer> trimmer;
  std::shared_ptr<LoginList> logins;
  std::shared_ptr<logger::Logger> logger;
};
http::Handler AuthHandler(AuthLinks links);

}  // namespace api

#endif  // TARN_API_AUTH_H_
