/*
 * Turns successive status texts into per-name traffic by keeping the last counters of every
 * session in a two-level map, common name first, then connection instant. Account stamps each
 * session it measures with the number of the current reading, and SumAndForget then adds up the
 * stamped sessions and drops the others. Both steps run under one hold of the mutex, which the
 * private helpers expect to be held already.
 */
#include "api/openvpn/stats.h"

#include "api/openvpn/rows.h"

namespace openvpn {

void stats::Set(std::string_view name, Instant since, sessionStats counters) {
  std::lock_guard lock(mu_);
  Find(name, since).counters = counters;
}

sessionStats stats::Get(std::string_view name, Instant since) const {
  std::lock_guard lock(mu_);
  const auto by_name = sessions_.find(name);
  if (by_name == sessions_.end()) return {};
  const auto session = by_name->second.find(since);
  if (session == by_name->second.end()) return {};
  return session->second.counters;
}

void stats::Del(std::string_view name, Instant since) {
  std::lock_guard lock(mu_);
  const auto by_name = sessions_.find(name);
  if (by_name == sessions_.end()) return;
  by_name->second.erase(since);
  if (by_name->second.empty()) sessions_.erase(by_name);
}

size_t stats::Size() const {
  std::lock_guard lock(mu_);
  size_t size = 0;
  for (const auto& [name, by_since] : sessions_) size += by_since.size();
  return size;
}

std::vector<SessionReading> stats::Readings() const {
  std::lock_guard lock(mu_);
  std::vector<SessionReading> readings;
  for (const auto& [name, by_since] : sessions_) {
    for (const auto& [since, session] : by_since) {
      readings.push_back({name, since, session.counters});
    }
  }
  return readings;
}

// Restored entries that are new carry reading number 0, so they last only until the next Account
// unless its text shows them.
void stats::Restore(const std::vector<SessionReading>& readings) {
  std::lock_guard lock(mu_);
  for (const SessionReading& r : readings) {
    Find(r.name, r.since).counters = r.counters;
  }
}

namespace {

// In version 1 the Unix field is empty, which ParseUnixTime rejects, so the text decides.
Instant SessionStart(const Row& row) {
  if (std::optional<Instant> unix_time = ParseUnixTime(row.since_unix)) {
    return *unix_time;
  }
  return ParseConnectedSince(row.since);
}

constexpr std::string_view kUnauthenticated = "UNDEF";

}  // namespace

absl::StatusOr<Usage> stats::Account(std::string_view status) {
  const absl::StatusOr<Format> format = DetectFormat(status);
  if (!format.ok()) return format.status();
  std::lock_guard lock(mu_);
  // Must advance before any row is measured: the first reading is number 1, so an entry made by
  // Set, still at 0, counts as unseen.
  ++reading_;
  unauthenticated_ = 0;
  ForEachRow(status, *format,
             [this](const Row& row) ABSL_NO_THREAD_SAFETY_ANALYSIS {
               // A client not (or not yet) authenticated: OpenVPN lists it
               // under this name for a few seconds, refused logins too.
               // Its bytes belong to no user.
               if (row.name == kUnauthenticated) {
                 ++unauthenticated_;
                 return;
               }
               Measure(row.name, SessionStart(row), ParseCounter(row.received),
                       ParseCounter(row.sent));
             });
  return SumAndForget();
}

size_t stats::Unauthenticated() const {
  std::lock_guard lock(mu_);
  return unauthenticated_;
}

stats::Session& stats::Find(std::string_view name, Instant since) {
  auto by_name = sessions_.find(name);
  if (by_name == sessions_.end()) {
    by_name = sessions_.try_emplace(std::string(name)).first;
  }
  // A missing session starts with zero counters, so its first measurement counts all its bytes as
  // traffic.
  return by_name->second[since];
}

void stats::Measure(std::string_view name, Instant since, int64_t received,
                    int64_t sent) {
  Session& session = Find(name, since);
  // Sent comes first here, though the parameters put received first. A double holds whole counts
  // exactly up to 2^53.
  const sessionStats now{static_cast<double>(sent),
                         static_cast<double>(received)};
  // Stored 100 sent and 50 received, now 160 and 80, gives 60 and 30. Stored 1000 and 500, now 40
  // and 20, sums to -1440, so 40 and 20 are taken whole.
  sessionStats traffic{now.TransmitBytes - session.counters.TransmitBytes,
                       now.ReceiveBytes - session.counters.ReceiveBytes};
  // Counters that went back mean a restarted count: all of it is new. Only
  // the sum decides; one member may still come out negative.
  if (traffic.TransmitBytes + traffic.ReceiveBytes < 0) traffic = now;
  // A later row of the same session replaces the earlier one's traffic.
  session.traffic = traffic;
  session.seen = reading_;
  session.counters = now;
}

Usage stats::SumAndForget() {
  Usage usage;
  usage.reserve(sessions_.size());
  for (auto by_name = sessions_.begin(); by_name != sessions_.end();) {
    BySince& by_since = by_name->second;
    sessionStats* sum = nullptr;
    for (auto session = by_since.begin(); session != by_since.end();) {
      if (session->second.seen != reading_) {
        session = by_since.erase(session);
        continue;
      }
      // The entry is made at the first session seen, so a name whose sessions have all gone is
      // absent from the result, while an idle one appears with zeros.
      if (sum == nullptr) sum = &usage[by_name->first];
      sum->TransmitBytes += session->second.traffic.TransmitBytes;
      sum->ReceiveBytes += session->second.traffic.ReceiveBytes;
      ++session;
    }
    // Erasing invalidates the iterator, so the loop continues from the one erase returns.
    by_name = by_since.empty() ? sessions_.erase(by_name) : std::next(by_name);
  }
  return usage;
}

}  // namespace openvpn
