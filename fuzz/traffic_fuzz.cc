// The traffic-answer reader against protobuf's own parser: it accepts a
// QueryStats answer exactly when protobuf parses it, and then holds the
// sums per account of the counters protobuf read (users whose e-mail is no
// account hash are an operator's own, and left out).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "api/core/core.h"
#include "api/core/xray/traffic.h"
#include "app/stats/command/command.pb.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"
#include "google/protobuf/stubs/logging.h"

namespace {

// The user of a per-user traffic counter's name, by whole-name comparison.
std::optional<std::string> UserOf(const std::string& name) {
  const std::string prefix = "user>>>";
  for (const std::string suffix :
       {">>>traffic>>>uplink", ">>>traffic>>>downlink"}) {
    if (name.size() > prefix.size() + suffix.size() &&
        name.compare(0, prefix.size(), prefix) == 0 &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) ==
            0) {
      return name.substr(prefix.size(),
                         name.size() - prefix.size() - suffix.size());
    }
  }
  return std::nullopt;
}

// The sums per user, in answer order, stuck at INT64_MAX past either end.
core::Traffic Sums(const xray::app::stats::command::QueryStatsResponse& answer) {
  core::Traffic sums;
  for (const auto& stat : answer.stat()) {
    const std::optional<std::string> user = UserOf(stat.name());
    if (!user || !core::IsHashText(*user)) continue;
    int64_t& sum = sums[core::KeyOf(*user)];
    const __int128 total = static_cast<__int128>(sum) + stat.value();
    sum = total > INT64_MAX || total < INT64_MIN ? INT64_MAX
                                                 : static_cast<int64_t>(total);
  }
  return sums;
}

}  // namespace

// protobuf logs every text it refuses as not UTF-8: quiet, the fuzzer runs
// many times faster.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

// The first byte picks how the answer comes in: in blocks of 1 to 15 bytes
// (gRPC's slices split it anywhere), or whole; the rest is the answer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int block = data[0] % 16 == 0 ? -1 : data[0] % 16;
  ++data;
  --size;
  google::protobuf::io::ArrayInputStream input(data, static_cast<int>(size),
                                               block);
  core::Traffic traffic;
  const bool ours = xray::ParseUserTraffic(&input, &traffic).ok();
  xray::app::stats::command::QueryStatsResponse reference;
  const bool theirs = reference.ParseFromArray(data, static_cast<int>(size));
  if (ours != theirs) {
    std::fprintf(stderr, "ParseUserTraffic %s, protobuf %s\n",
                 ours ? "accepts" : "refuses", theirs ? "parses" : "refuses");
    std::abort();
  }
  if (ours && traffic != Sums(reference)) {
    std::fprintf(stderr, "the sums differ from protobuf's counters\n");
    std::abort();
  }
  return 0;
}
