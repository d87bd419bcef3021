// A request router: exact paths to handlers.
#ifndef TARN_HTTP_ROUTER_H_
#define TARN_HTTP_ROUTER_H_

#include <map>
#include <string>

#include "http/server.h"

namespace http {

// Exact decoded path → handler; "/a" and "/a/" are different paths.
using Routes = std::map<std::string, Handler, std::less<>>;

// A handler that passes each request to the handler of its path. Any other
// path gets the standard 404 ("404 page not found"); a target whose path
// holds a malformed escape gets 400. Cost: one pass over the path.
Handler Router(Routes routes);

}  // namespace http

#endif  // TARN_HTTP_ROUTER_H_
