/*
 * Maps each core API method to its name through a switch without a default, so compilers that
 * check enum switches can flag an unnamed method; values outside the enum give "unknown".
 */
#include "observer/core.h"

namespace xray {

std::string_view MethodName(Method method) {
  switch (method) {
    case Method::kAlterInbound:
      return "AlterInbound";
    case Method::kAddInbound:
      return "AddInbound";
    case Method::kRemoveInbound:
      return "RemoveInbound";
    case Method::kGetStats:
      return "GetStats";
    case Method::kQueryStats:
      return "QueryStats";
    case Method::kGetSysStats:
      return "GetSysStats";
    case Method::kGetInboundUsers:
      return "GetInboundUsers";
    case Method::kListInbounds:
      return "ListInbounds";
  }
  return "unknown";
}

}  // namespace xray
