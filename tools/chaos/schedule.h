// A fault schedule: every change of the account list, every event, every
// byte of traffic and every fault of one simulated run, drawn from one seed
// in schedule order, so that a seed always gives the same schedule (the
// interleaving with the real processes may differ; the schedule does not).
#ifndef TARN_TOOLS_CHAOS_SCHEDULE_H_
#define TARN_TOOLS_CHAOS_SCHEDULE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace chaos {

// How tarn meters: metrics.batchStats and metrics.stateFile.
struct Mode {
  bool batch = false;
  bool state_file = false;
  // Whether reading a counter resets it at the core: every mode but
  // batchStats with a state file.
  bool ResetOnRead() const { return !(batch && state_file); }
};
std::string ModeText(const Mode& mode);

enum class Kind {
  // The account list and the accounts' data.
  kTraffic,      // account, a (uplink bytes), b (downlink bytes)
  kAdd,          // account joins the list
  kRemove,       // account leaves the list
  kCredentials,  // account gets a new uuid and password (seed a)
  kAllow,        // the service's quota: a = 1 allowed, 0 used up; no event
  kActivate,     // allowed again, with an "activate" event
  kDeactivate,   // used up, with a "deactivate" event
  kDuplicate,    // the event of the account's state, sent twice
  kStale,        // the event opposite to the account's state (out of order)
  // Faults; a is the duration in ticks where one applies.
  kKill,         // tarn SIGKILLed and started again
  kTerm,         // tarn SIGTERMed and started again
  kCoreRestart,  // core `account` (0 or 1) restarts: users and counters gone
  kCacheDown,    // the cache service stops (connections refused)
  kCacheRefuse,  // every call answered UNAVAILABLE
  kCacheHang,    // usage reports held until the fault ends
  kLostAnswer,   // reports applied, their answers lost with a stop
};
const char* KindName(Kind kind);
bool IsFault(Kind kind);

struct Step {
  int tick = 0;
  Kind kind = Kind::kTraffic;
  int account = 0;  // index of the account pool, or the core
  int64_t a = 0;
  int64_t b = 0;
};

struct Plan {
  uint64_t seed = 0;
  Mode mode;
  int ticks = 0;            // ticks with changes and faults
  int pool = 0;             // accounts "user0" .. "user<pool-1>"
  int initial = 0;          // of which the first `initial` are listed at start
  std::vector<Step> steps;  // by tick, in drawing order
};

inline constexpr int kPool = 12;
inline constexpr int kInitial = 8;
// Ticks without traffic on an account before it leaves the list, and on a
// core's accounts before the core restarts: the cores' last counts are read
// and reported first, so what is checked is tarn, not the core's loss.
inline constexpr int kQuietTicks = 4;

// The account hash of pool entry `i` (fixed: the hash names the account).
std::string HashOf(int i);
// The core (0 or 1 of two) that carries pool entry `i`.
size_t CoreOfAccount(int i);

// `mode_choice`: 0 per account, 1 per account with a state file, 2 batched,
// 3 batched with a state file; < 0: seed % 4. The steps depend on the seed
// alone.
Plan Generate(uint64_t seed, int ticks, int mode_choice);
// Keeps only the steps at the given positions of Text's numbering (a
// reduction of a failing schedule); the others are dropped.
void Keep(Plan& plan, const std::vector<size_t>& positions);
std::string Text(const Plan& plan);
std::string StepText(const Step& step);

}  // namespace chaos

#endif  // TARN_TOOLS_CHAOS_SCHEDULE_H_
