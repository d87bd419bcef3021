#include "api/core/xray/traffic.h"

#include <string_view>

#include "app/stats/command/command.pb.h"
#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/wire_format_lite.h"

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
  if (hash.empty()) return;
  int64_t& sum = traffic[::core::KeyOf(hash)];
  if (__builtin_add_overflow(sum, stat.value(), &sum)) {
    sum = INT64_MAX;  // only a broken core counts this far
  }
}

}  // namespace

absl::Status ParseUserTraffic(google::protobuf::io::ZeroCopyInputStream* input,
                              ::core::Traffic* traffic) {
  using google::protobuf::internal::WireFormatLite;
  constexpr uint32_t kStatTag = WireFormatLite::MakeTag(
      app::stats::command::QueryStatsResponse::kStatFieldNumber,
      WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
  const absl::Status malformed =
      absl::InternalError("failed to parse the traffic answer");
  google::protobuf::io::CodedInputStream in(input);
  app::stats::command::Stat stat;  // one counter at a time
  while (const uint32_t tag = in.ReadTag()) {
    if (tag != kStatTag) {
      if (!WireFormatLite::SkipField(&in, tag)) return malformed;
      continue;
    }
    uint32_t size = 0;
    if (!in.ReadVarint32(&size)) return malformed;
    const auto limit = in.PushLimit(static_cast<int>(size));
    stat.Clear();
    // The input may end on a field's end inside the message: then the
    // message was cut, though every field read was whole.
    if (!stat.MergePartialFromCodedStream(&in) ||
        !in.ConsumedEntireMessage() || in.BytesUntilLimit() > 0) {
      return malformed;
    }
    in.PopLimit(limit);
    AddCounter(stat, *traffic);
  }
  // ReadTag gives 0 at the end of the input, and also for a broken tag.
  if (!in.ConsumedEntireMessage()) return malformed;
  return absl::OkStatus();
}

}  // namespace xray
