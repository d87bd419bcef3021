/*
 * Turns a Method into its fixed text by a switch; a value outside the enumerators falls through to
 * "unknown".
 */
#include "cache/client/observer.h"

namespace client {

std::string_view MethodName(Method method) {
  switch (method) {
    case Method::kGetAccount:
      return "GetAccount";
    case Method::kGetAccounts:
      return "GetAccounts";
    case Method::kSetUsage:
      return "SetUsage";
    case Method::kSubscribe:
      return "Subscribe";
  }
  return "unknown";
}

}  // namespace client
