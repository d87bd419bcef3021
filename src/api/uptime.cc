#include "api/uptime.h"

#include <algorithm>

namespace api {

Uptimes::Uptimes(size_t cores) : cores_(std::max<size_t>(cores, 1)) {}

Uptimes::Verdict Uptimes::Answer(size_t core,
                                 const absl::StatusOr<uint32_t>& uptime,
                                 TimePoint sent, TimePoint now) {
  std::lock_guard lock(mu_);
  Core& c = cores_[core % cores_.size()];
  // What was known stays: the next answer still tells a restart.
  if (!uptime.ok()) return Verdict::kUnknown;
  // Overtaken by the answer of a later request (ticks overlap when a core
  // answers slowly): what it tells is older than what is known, and its
  // lower uptime is no restart.
  if (c.seen && sent < c.sent) return Verdict::kSame;
  const std::chrono::seconds up(*uptime);
  // Read between sending and answering, rounded down: the start lies in
  // (sent - up - 1 s, now - up].
  const TimePoint earliest = sent - up - std::chrono::seconds(1);
  const TimePoint latest = now - up;
  const bool restarted =
      c.seen && (*uptime < c.uptime || earliest > c.started_by);
  c.started_by = c.seen && !restarted ? std::min(c.started_by, latest) : latest;
  c.seen = true;
  c.uptime = *uptime;
  c.sent = sent;
  return restarted ? Verdict::kRestarted : Verdict::kSame;
}

}  // namespace api
