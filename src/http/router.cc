/*
 * Answers 400 or 404 itself when a target cannot be split or its decoded path matches no route;
 * otherwise the route's handler gets the request unchanged.
 */
#include "http/router.h"

#include <utility>

#include "http/query.h"

namespace http {

Handler Router(Routes routes) {
  return [routes = std::move(routes)](const Request& request, Respond respond) {
    auto target = SplitTarget(request.target);
    if (!target) return respond(ErrorReply(400, "400 Bad Request"));
    auto route = routes.find(target->path);
    if (route == routes.end()) {
      return respond(ErrorReply(404, "404 page not found"));
    }
    route->second(request, std::move(respond));
  };
}

}  // namespace http
