/*
 * Keeps a per-core table of user states that is trusted only while nothing contradicts it. Begin
 * and End bracket each operation and store its result, which Of then reads. Uptime and StartTick
 * clear a core's or every core's table, and mark operations still under way so that their results
 * are not stored.
 */
#include "api/provisioned.h"

#include <algorithm>
#include <utility>

namespace api {

Provisioned::Provisioned(size_t cores, std::chrono::nanoseconds period,
                         Clock clock)
    : period_(period), clock_(clock ? std::move(clock) : [] {
        return std::chrono::steady_clock::now();
      }) {
  std::lock_guard lock(mu_);
  // At least one core, so that the modulo in the other methods never divides by zero.
  cores_.resize(std::max<size_t>(cores, 1));
  last_pass_ = clock_();
}

Provisioned::State Provisioned::Of(size_t core, const std::string& hash) const {
  std::lock_guard lock(mu_);
  const auto& users = cores_[core % cores_.size()].users;
  auto it = users.find(hash);
  return it == users.end() ? State::kUnknown : it->second.state;
}

void Provisioned::Begin(size_t core, const std::string& hash) {
  std::lock_guard lock(mu_);
  Entry& entry = cores_[core % cores_.size()].users[hash];
  entry.state = State::kUnknown;
  if (entry.running++ > 0) entry.spoiled = true;
}

void Provisioned::End(size_t core, const std::string& hash, State result) {
  std::lock_guard lock(mu_);
  auto& users = cores_[core % cores_.size()].users;
  auto it = users.find(hash);
  if (it == users.end() || it->second.running == 0) return;  // not begun
  Entry& entry = it->second;
  // Only the last End decides. After Begin, Begin, End(kPresent), the second End(kPresent) finds
  // the entry spoiled and leaves the state unknown.
  if (--entry.running > 0) return;
  entry.state = entry.spoiled ? State::kUnknown : result;
  entry.spoiled = false;
  if (entry.state == State::kUnknown) users.erase(it);
}

bool Provisioned::Uptime(
    size_t core, const absl::StatusOr<uint32_t>& uptime,
    std::optional<std::chrono::steady_clock::time_point> sent) {
  const auto now = clock_();
  std::lock_guard lock(mu_);
  Core& c = cores_[core % cores_.size()];
  if (!uptime.ok()) {
    // The uptime and start bound stay, so the next good answer is still checked against the
    // earlier ones.
    Forget(c);
    return true;
  }
  const std::chrono::seconds up(*uptime);
  // Read between sending and answering, rounded down: the start lies in
  // (sent - up - 1 s, now - up].
  const auto earliest = sent.value_or(now) - up - std::chrono::seconds(1);
  const auto latest = now - up;
  // The second test finds a restart that the uptime alone hides: uptime 50 at 100 s gives
  // started_by 50; uptime 60 from a request sent at 200 s gives an earliest start of 139, which is
  // later.
  const bool restarted =
      c.seen && (*uptime < c.uptime || earliest > c.started_by);
  if (restarted) Forget(c);
  // Each answer can only tighten the bound; after a restart the old bound describes the former run
  // and is replaced.
  c.started_by = c.seen && !restarted ? std::min(c.started_by, latest) : latest;
  c.seen = true;
  c.uptime = *uptime;
  return restarted;
}

bool Provisioned::StartTick() {
  const auto now = clock_();
  std::lock_guard lock(mu_);
  if (now - last_pass_ < period_) return false;
  last_pass_ = now;
  for (Core& core : cores_) Forget(core);
  return true;
}

size_t Provisioned::Known() const {
  std::lock_guard lock(mu_);
  size_t known = 0;
  for (const Core& core : cores_) {
    for (const auto& [hash, entry] : core.users) {
      if (entry.state != State::kUnknown) ++known;
    }
  }
  return known;
}

void Provisioned::Forget(Core& core) {
  for (auto it = core.users.begin(); it != core.users.end();) {
    if (it->second.running == 0) {
      core.users.erase(it++);
    } else {
      // A running entry must stay, or its End would find no count to lower and could be taken for
      // the end of a later Begin.
      it->second.state = State::kUnknown;
      it->second.spoiled = true;  // its steps may have gone to the old core
      ++it;
    }
  }
}

}  // namespace api
