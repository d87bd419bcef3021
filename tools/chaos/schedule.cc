/*
 * Draws a run's steps tick by tick from one seeded generator, then renders or trims the result. A
 * small model of the account list and quotas follows the steps as they are drawn, so that later
 * draws pick accounts in a fitting state. All choices consume the same random stream, so adding,
 * dropping or reordering a draw changes what existing seeds produce. Removals and core restarts
 * also reach back and delete traffic already drawn.
 */
#include "chaos/schedule.h"

#include <algorithm>
#include <random>
#include <sstream>

#include "api/core/xray/api.h"
#include "api/hash.h"

namespace chaos {
namespace {

constexpr int64_t kMaxTrafficBytes = 3 << 20;

struct Drawer {
  std::mt19937_64 rng;
  // A number in [0, n).
  int64_t Below(int64_t n) {
    // The standard fixes this engine's output but not that of its distributions, so a plain
    // remainder keeps a seed's schedule the same across libraries. n must be above zero.
    return static_cast<int64_t>(rng() % static_cast<uint64_t>(n));
  }
  bool Chance(int percent) { return Below(100) < percent; }
};

// The generator's view of the service, as the schedule leaves it.
struct Service {
  std::vector<bool> listed = std::vector<bool>(kPool, false);
  // Independent of `listed`: an account removed while used up is still used up when it is added
  // again.
  std::vector<bool> allowed = std::vector<bool>(kPool, true);

  std::vector<int> Where(bool want_listed) const {
    std::vector<int> out;
    for (int i = 0; i < kPool; ++i) {
      if (listed[i] == want_listed) out.push_back(i);
    }
    return out;
  }
};

// Traffic of `account` (any, when negative) on `core` (any, when negative)
// drawn for the last kQuietTicks ticks before `tick` is taken out again.
void Quieten(std::vector<Step>& steps, int tick, int account, int core) {
  // At tick 10 with kQuietTicks 4, traffic of ticks 7 to 10 goes and that of tick 6 stays. Tick 10
  // is included because Generate draws a tick's traffic before its changes and faults.
  std::erase_if(steps, [&](const Step& step) {
    if (step.kind != Kind::kTraffic || step.tick <= tick - kQuietTicks) {
      return false;
    }
    if (account >= 0 && step.account != account) return false;
    return core < 0 || CoreOfAccount(step.account) == static_cast<size_t>(core);
  });
}

// A choice that cannot be applied falls through to new credentials, for example an add when all 12
// accounts are listed. Removal needs more than two listed accounts, so at least two stay.
void DrawListChange(Drawer& draw, Service& service, int tick,
                    std::vector<Step>& steps) {
  const std::vector<int> listed = service.Where(true);
  const std::vector<int> unlisted = service.Where(false);
  const int64_t choice = draw.Below(3);
  if (choice == 0 && !unlisted.empty()) {
    const int i = unlisted[draw.Below(unlisted.size())];
    service.listed[i] = true;
    steps.push_back({tick, Kind::kAdd, i});
  } else if (choice == 1 && listed.size() > 2) {
    const int i = listed[draw.Below(listed.size())];
    service.listed[i] = false;
    Quieten(steps, tick, i, -1);
    steps.push_back({tick, Kind::kRemove, i});
  } else if (!listed.empty()) {
    const int i = listed[draw.Below(listed.size())];
    steps.push_back({tick, Kind::kCredentials, i,
                     static_cast<int64_t>(draw.Below(1 << 30))});
  }
}

// The first two cases flip the account's quota state, which stops or resumes its traffic draws
// from the next tick; the other two leave that state alone.
void DrawEvent(Drawer& draw, Service& service, int tick,
               std::vector<Step>& steps) {
  const std::vector<int> listed = service.Where(true);
  if (listed.empty()) return;
  const int i = listed[draw.Below(listed.size())];
  switch (draw.Below(4)) {
    case 0:
      service.allowed[i] = !service.allowed[i];
      steps.push_back({tick, Kind::kAllow, i, service.allowed[i] ? 1 : 0});
      break;
    case 1:
      service.allowed[i] = !service.allowed[i];
      steps.push_back(
          {tick, service.allowed[i] ? Kind::kActivate : Kind::kDeactivate, i});
      break;
    case 2:
      steps.push_back({tick, Kind::kDuplicate, i});
      break;
    default:
      steps.push_back({tick, Kind::kStale, i});
      break;
  }
}

// Returns the ticks the fault occupies.
int DrawFault(Drawer& draw, int tick, std::vector<Step>& steps) {
  static constexpr Kind kFaults[] = {Kind::kKill,        Kind::kTerm,
                                     Kind::kCoreRestart, Kind::kCacheDown,
                                     Kind::kCacheRefuse, Kind::kCacheHang,
                                     Kind::kLostAnswer};
  const Kind kind = kFaults[draw.Below(std::size(kFaults))];
  Step step{tick, kind};
  int occupies = 4;
  switch (kind) {
    case Kind::kCoreRestart:
      // For this kind the field holds a core, not an account, hence its place as Quieten's last
      // argument.
      step.account = static_cast<int>(draw.Below(2));
      Quieten(steps, tick, -1, step.account);
      break;
    case Kind::kCacheDown:
    case Kind::kCacheRefuse:
    case Kind::kCacheHang:
      step.a = 2 + draw.Below(4);
      occupies = static_cast<int>(step.a);
      break;
    case Kind::kLostAnswer:
      step.a = 2;
      occupies = 3;
      break;
    default:
      break;
  }
  steps.push_back(step);
  return occupies;
}

}  // namespace

std::string ModeText(const Mode& mode) {
  std::string text = mode.batch ? "batchStats" : "per-account";
  text += mode.state_file ? " + stateFile" : ", no stateFile";
  return text;
}

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kTraffic:
      return "traffic";
    case Kind::kAdd:
      return "add";
    case Kind::kRemove:
      return "remove";
    case Kind::kCredentials:
      return "credentials";
    case Kind::kAllow:
      return "allow";
    case Kind::kActivate:
      return "activate";
    case Kind::kDeactivate:
      return "deactivate";
    case Kind::kDuplicate:
      return "duplicate";
    case Kind::kStale:
      return "stale-event";
    case Kind::kKill:
      return "tarn-sigkill";
    case Kind::kTerm:
      return "tarn-sigterm";
    case Kind::kCoreRestart:
      return "core-restart";
    case Kind::kCacheDown:
      return "cache-down";
    case Kind::kCacheRefuse:
      return "cache-refuse";
    case Kind::kCacheHang:
      return "cache-hang";
    case Kind::kLostAnswer:
      return "cache-lost-answer";
  }
  // Reached only by a value outside the enum; with no default case, the compiler can warn of a
  // kind left out above.
  return "?";
}

// Relies on the enum's order: faults start at kKill, so a new kind that is no fault must be
// declared before it.
bool IsFault(Kind kind) { return kind >= Kind::kKill; }

std::string HashOf(int i) {
  // Built once, on the first call, as Quieten may look up a hash for many steps. `i` is not
  // checked and must lie in [0, kPool).
  static const std::vector<std::string> hashes = [] {
    std::vector<std::string> out;
    for (int k = 0; k < kPool; ++k) {
      out.push_back(api::AccountHash("user" + std::to_string(k),
                                     "pass" + std::to_string(k)));
    }
    return out;
  }();
  return hashes[i];
}

size_t CoreOfAccount(int i) { return xray::Position(HashOf(i), 2); }

Plan Generate(uint64_t seed, int ticks, int mode_choice) {
  Drawer draw{std::mt19937_64(seed)};
  Plan plan;
  plan.seed = seed;
  plan.ticks = ticks;
  plan.pool = kPool;
  plan.initial = kInitial;
  // Auto: the seed's remainder, which leaves the draws alone, so that one
  // seed plays the same schedule in every mode.
  const int64_t mode = mode_choice >= 0 ? mode_choice : seed % 4;
  // Seed 6 in auto mode gives 6 % 4 = 2: batched, no state file.
  plan.mode = {.batch = mode >= 2, .state_file = mode % 2 == 1};

  Service service;
  for (int i = 0; i < kInitial; ++i) service.listed[i] = true;
  int quiet_until = 2;  // no fault before tarn has metered twice
  for (int tick = 0; tick < ticks; ++tick) {
    for (int i = 0; i < kPool; ++i) {
      // The chance is drawn only for listed and allowed accounts, so the model's state also
      // decides how many random numbers are consumed.
      if (!service.listed[i] || !service.allowed[i] || !draw.Chance(60)) {
        continue;
      }
      const int64_t up = draw.Below(kMaxTrafficBytes);
      const int64_t down = draw.Below(kMaxTrafficBytes);
      plan.steps.push_back({tick, Kind::kTraffic, i, up, down});
    }
    if (draw.Chance(15)) DrawListChange(draw, service, tick, plan.steps);
    if (draw.Chance(20)) DrawEvent(draw, service, tick, plan.steps);
    if (tick >= quiet_until && tick < ticks - 1 && draw.Chance(30)) {
      // A cache outage of 5 ticks drawn at tick 10 gives 10 + 5 + 2 = 17, the first tick that may
      // start another fault.
      quiet_until = tick + DrawFault(draw, tick, plan.steps) + 2;
    }
  }
  return plan;
}

std::string StepText(const Step& step) {
  std::ostringstream out;
  out << "tick " << step.tick << " " << KindName(step.kind);
  switch (step.kind) {
    case Kind::kTraffic:
      out << " user" << step.account << " up " << step.a << " down " << step.b;
      break;
    case Kind::kCredentials:
      out << " user" << step.account << " seed " << step.a;
      break;
    case Kind::kAllow:
      out << " user" << step.account << (step.a ? " allowed" : " used up");
      break;
    // These take no argument; the default case would print user0, the field's untouched initial
    // value.
    case Kind::kKill:
    case Kind::kTerm:
      break;
    case Kind::kCoreRestart:
      out << " core " << step.account;
      break;
    case Kind::kCacheDown:
    case Kind::kCacheRefuse:
    case Kind::kCacheHang:
    case Kind::kLostAnswer:
      out << " for " << step.a << " ticks";
      break;
    default:
      out << " user" << step.account;
      break;
  }
  return out.str();
}

// Positions refer to the plan as it stands, so after a call the numbering must be read again from
// Text. Positions past the end are skipped, and a repeated one keeps its step twice. Nothing is
// redrawn: dropping an add leaves the account's later traffic in place.
void Keep(Plan& plan, const std::vector<size_t>& positions) {
  std::vector<Step> kept;
  for (size_t k : positions) {
    if (k < plan.steps.size()) kept.push_back(plan.steps[k]);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Step& a, const Step& b) {
    return a.tick < b.tick;
  });
  plan.steps = std::move(kept);
}

std::string Text(const Plan& plan) {
  std::ostringstream out;
  out << "seed " << plan.seed << ", " << ModeText(plan.mode) << ", "
      << plan.ticks << " ticks, accounts user0..user" << plan.pool - 1
      << " (user0..user" << plan.initial - 1 << " listed at start)\n";
  for (size_t k = 0; k < plan.steps.size(); ++k) {
    out << "  #" << k << " " << StepText(plan.steps[k]) << "\n";
  }
  return out.str();
}

}  // namespace chaos
