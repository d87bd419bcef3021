#include "api/core/xray/traffic.h"

#include <string_view>

#include "app/stats/command/command.pb.h"
#include "rpc/records.h"

namespace xray {
namespace {

constexpr std::string_view kUplink = ">>>traffic>>>uplink";
constexpr std::string_view kDownlink = ">>>traffic>>>downlink";

// The hash of a per-user traffic counter's name; empty for other names.
std::string_view UserOf(std::string_view name) {
  if (name.substr(0, kUserPrefix.size()) != kUserPrefix) return {};
  name.remove_prefix(kUserPrefix.size());
  for (std::string_view suffix : {kUplink, kDownlink}) {
    if (name.size() > suffix.size() &&
        name.substr(name.size() - suffix.size()) == suffix) {
      return name.substr(0, name.size() - suffix.size());
    }
  }
  return {};
}

void AddCounter(const app::stats::command::Stat& stat,
                ::core::Traffic& traffic) {
  std::string_view hash = UserOf(stat.name());
  // A user whose e-mail is no account hash is an operator's own: its
  // traffic is none of the agent's to bill or keep.
  if (!::core::IsHashText(hash)) return;
  int64_t& sum = traffic[::core::KeyOf(hash)];
  if (__builtin_add_overflow(sum, stat.value(), &sum)) {
    sum = INT64_MAX;  // only a broken core counts this far
  }
}

}  // namespace

absl::Status ParseUserTraffic(google::protobuf::io::ZeroCopyInputStream* input,
                              ::core::Traffic* traffic) {
  app::stats::command::Stat stat;  // one counter at a time
  if (!rpc::ForEachRecord(
          input, app::stats::command::QueryStatsResponse::kStatFieldNumber,
          &stat, [&] { AddCounter(stat, *traffic); })) {
    return absl::InternalError("failed to parse the traffic answer");
  }
  return absl::OkStatus();
}

}  // namespace xray
