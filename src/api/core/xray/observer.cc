/*
 * Maps a Method to a name held in a string literal, so the view never dangles; unlisted values
 * give "unknown".
 */
#include "api/core/xray/observer.h"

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
  }
  return "unknown";
}

}  // namespace xray
