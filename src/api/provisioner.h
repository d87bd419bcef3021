// The one path to the cores' users. It keeps, per account, what is wanted
// (the account served with its data, or not served) and what each core is
// known to hold in each slot, and runs the requests that bring the cores
// from the one to the other. The load, the events, the metering's answers
// and the account list only say what they know; the provisioner decides
// what to send.
//
// What is wanted. An account is served when it is a member of the node (the
// latest of: listed, activated, deactivated, no longer listed) and allowed
// (the latest of: a usage answer, an activation, which allows it, and a
// deactivation, which does not). Every piece of information carries a
// stamp, taken when it was asked for (Stamp() before the request that
// brings it is sent, or when an event arrives): older information never
// overrides newer. So a usage answer that was on its way while a
// deactivation came cannot bring the account back, nor can a list fetched
// before it; a newer list that still holds it (a service may keep a
// deactivated account listed) makes it a member again, still not allowed
// until a newer answer allows it.
//
// Of the slots an account is served in, some get no user: a Shadowsocks
// inbound for port 0, an addition the driver refuses before sending it
// (core::Core::Refusal: told once per change of the account's data, as
// "account data refused"), and a Shadowsocks port that another account of
// the same core holds. A port is held by the account that last claimed it
// for as long as that account wants it or its inbound may be on the core;
// it is claimed by the first wanted account of a list that asks for it
// when no one holds it, or by the addition of the inbound. The account
// left out is told once per change, as "shadowsocks port held by another
// account", and counted (SharedPorts).
//
// What is held, per account and slot: present (with the digest of the data
// it was made from, 0 when unknown), absent, unknown, or failed (a
// Shadowsocks inbound whose addition failed: the core may keep its tag
// registered without a listener, so it is removed before it is added
// again). Only a core's confirmation, or an answer that says the user is
// there (gone) already, makes a slot present (absent).
//
// How it gets there. One operation per account at a time; an operation's
// requests go one after another, each checked against the wanted state just
// before it is sent: when that has changed, the rest is dropped and what is
// wanted now follows. Operations of different accounts run side by side, at
// most `window` per core, the others waiting in order (at most once each).
// An operation is forced when its source asks for the whole addition or
// removal whatever is known (the events, the start-up load, and the ticks
// without metrics.resync); otherwise it touches only the slots that are not
// known to be as wanted. Data that differs from what a present slot was
// made from replaces the user (removed, then added).
//
// Thread-safety: every method may be called from any thread; one lock
// guards the state and is never held while a request is sent or a callback
// of the owner runs. Callbacks run on gRPC's threads or the caller's.
#ifndef TARN_API_PROVISIONER_H_
#define TARN_API_PROVISIONER_H_

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "api/core/core.h"
#include "api/vless_ids.h"
#include "cache/client/account_list.h"
#include "logger/logger.h"
#include "service.pb.h"

namespace api {

class Provisioner {
 public:
  // Who asked for the latest change: it decides the log lines.
  enum class Origin : uint8_t { kLoad, kEvent, kTick, kList, kCore };

  struct Options {
    // Operations under way at once per core.
    size_t window = 128;
    // metrics.resync: ticks touch only the slots not known to be as wanted.
    bool resync = false;
  };

  // What the provisioner tells its owner.
  struct Hooks {
    // An account's users were removed (every slot absent after removals of
    // which at least one the core confirmed; removals that found
    // everything gone already do not count): its counters hold its last
    // traffic.
    std::function<void(const std::string& hash)> removed;
    // A tick's addition or removal ended (for telemetry).
    std::function<void(bool add, bool ok)> enforced;
    // The start-up load's additions have all ended.
    std::function<void()> loaded;
  };

  // `core` must outlive the provisioner and its operations.
  Provisioner(core::Core* core, std::shared_ptr<logger::Logger> logger,
              Options options, Hooks hooks);
  ~Provisioner();  // waits until no operation runs
  Provisioner(const Provisioner&) = delete;
  Provisioner& operator=(const Provisioner&) = delete;

  // A stamp for information about to be asked for.
  uint64_t Stamp() { return ++stamp_; }

  // A successful account list (the start-up load with `load`, else a
  // tick's): every listed account is a member with the listed data. An
  // account that a member was and that neither this list nor the one before
  // holds is no longer served ("account no longer listed"). The load's list
  // also adds every listed account (forced, unless the cores told what they
  // hold); a tick's list changes the cores only through that rule, the
  // accounts themselves waiting for their usage answers.
  void Listed(const client::AccountList& list, uint64_t stamp, bool load);
  // An "activate" event: the account (as the service gave it) is a member
  // and allowed.
  void Activated(const proto::Account& account, uint64_t stamp);
  // A "deactivate" event.
  void Deactivated(const std::string& hash, uint64_t stamp);
  // A usage answer for a listed account (`account` as the tick's list has
  // it), whose report was sent at `stamp`.
  // `list_stamp` is the stamp of the list the account's data came from.
  void Answered(const proto::Account& account, bool allowed, uint64_t stamp,
                uint64_t list_stamp);

  // Asks core `shard` (every core when none) what it holds, where the core
  // can tell (see Survey below): the start-up load's additions of its
  // accounts wait for the answer, and then send only what is missing.
  void Survey(std::optional<size_t> shard = std::nullopt);
  // Core `shard` restarted: it holds nothing of ours now, unless the survey
  // that follows says otherwise. Each account it carries is added again at
  // its next usage answer.
  void CoreRestarted(size_t shard);
  // Forgets what core `shard` (every core when none) is known to hold: a
  // full pass of metrics.resync, or a core whose uptime could not be read.
  // Each slot is asked for again at its next answer.
  void Forget(std::optional<size_t> shard = std::nullopt);

  // The accounts whose users the cores may hold (the state file keeps
  // them: the cores outlive tarn), and, at start, what such a file kept:
  // each is taken as a member that no list has held yet, so that two
  // lists without it remove it.
  std::vector<std::string> HeldAccounts() const;
  void Restore(const std::vector<std::string>& hashes);

  // Waits while `limit` or more accounts have an event's operation running
  // or waiting: the events, which come at the service's pace, then wait
  // there rather than in tarn's memory when the cores fall behind.
  void WaitForRoom(size_t limit);

  // Waits until no operation runs or waits (tests, shutdown); whether none
  // does now.
  void WaitIdle();
  bool Idle() const;
  // Accounts left without their Shadowsocks inbound because another account
  // of their core holds its port (for telemetry).
  size_t SharedPorts() const;
  // Accounts whose entry is kept, and operations started since construction
  // (tests and benchmarks).
  size_t Accounts() const;
  uint64_t Operations() const { return operations_.load(); }

 private:
  enum class Held : uint8_t { kUnknown, kPresent, kAbsent, kFailed };
  // The wanted data, kept only while an operation may need it (at the
  // start-up load, every account's): one heap block, the texts right after
  // the object.
  class Data {
   public:
    static std::unique_ptr<Data> Make(std::string_view uuid,
                                      std::string_view password, int64_t port);
    // Made by Make's operator new of the whole block.
    static void operator delete(void* block) { ::operator delete(block); }
    std::string_view uuid() const { return {text(), uuid_size_}; }
    std::string_view password() const {
      return {text() + uuid_size_, password_size_};
    }
    int64_t port() const { return port_; }

   private:
    Data(int64_t port, size_t uuid_size, size_t password_size)
        : port_(port),
          uuid_size_(static_cast<uint32_t>(uuid_size)),
          password_size_(static_cast<uint32_t>(password_size)) {}
    const char* text() const { return reinterpret_cast<const char*>(this + 1); }

    int64_t port_;
    uint32_t uuid_size_;
    uint32_t password_size_;
  };
  // A node keeps one per account: packed, 88 bytes.
  struct Entry {
    std::unique_ptr<Data> data;
    uint64_t data_stamp = 0;
    uint64_t member_stamp = 0;
    uint64_t allowed_stamp = 0;
    std::array<uint64_t, core::kSlots> held_data{};  // SlotData, 0: unknown
    VlessIds::Place vless_place = 0;  // where its VLESS id sits on its core
    uint32_t listed = 0;   // the last list generation that held it
    uint32_t version = 0;  // bumped by every change of the wanted state
    std::array<Held, core::kSlots> held{};
    uint16_t shard = 0;  // a node has far fewer cores than 65,536
    bool member : 1 = false;
    bool allowed : 1 = true;
    bool queued : 1 = false;
    bool running : 1 = false;
    bool force : 1 = false;     // the next operation sends every step
    bool load : 1 = false;      // counted in loading_
    bool event : 1 = false;     // counted in events_
    bool surveyed : 1 = false;  // its load waits for its core's survey
    // A removal step was confirmed since the account was last served: its
    // counters are read once more when every slot is absent.
    bool owed : 1 = false;
    uint8_t origin : 3 = static_cast<uint8_t>(Origin::kTick);  // an Origin
  };
  static_assert(sizeof(Entry) <= 88, "a node keeps one entry per account");
  using Entries = absl::flat_hash_map<core::Key, Entry>;
  struct Step {
    core::Slot slot;
    bool add;
  };
  struct Operation;

  // The entry of `hash`, made when missing.
  Entry& EntryOf(const std::string& hash) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  std::string TextOf(const core::Key& key) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Each setter takes the information only when it is newer than what the
  // entry has, and bumps the version when it changes the wanted state.
  static void SetData(Entry& entry, std::string_view uuid,
                      std::string_view password, int64_t port, uint64_t stamp);
  static void SetData(Entry& entry, const proto::Account& account,
                      uint64_t stamp);
  static void SetMember(Entry& entry, bool member, uint64_t stamp);
  static void SetAllowed(Entry& entry, bool allowed, uint64_t stamp);
  static bool Wanted(const Entry& entry);
  static bool Busy(const Entry& entry);
  static uint64_t DataOf(core::Slot slot, const Data& data);
  bool Serves(core::Slot slot) const;
  // Whether a served account gets a user in `slot` (see "Of the slots"
  // above); needs the entry's data.
  bool GetsUser(const core::Key& key, const Entry& entry, core::Slot slot) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Whether every served slot is known to be as wanted.
  bool Settled(const core::Key& key, const Entry& entry) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Queues the entry's next operation unless one runs or waits already, or
  // (not forced) there is nothing to do.
  void Schedule(const core::Key& key, Entry& entry, Origin origin, bool force)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Drops an idle entry's data.
  static void Release(Entry& entry);
  // Whether an entry can be let go once a list asked at `list_stamp` did not
  // hold it (a non-member's stamps keep older information out).
  static bool Forgettable(const Entry& entry, uint64_t list_stamp);
  // Lets the entry go, with whatever is kept of it elsewhere.
  void Let(Entries::iterator entry) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  std::vector<size_t> PendingLanes() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // A survey. Each served slot of the core is listed in turn; a core that
  // answers UNIMPLEMENTED cannot list that slot (older releases), which is
  // remembered until it restarts. What a listing tells fills only the slots
  // whose state is unknown: a slot known otherwise was told by an answer at
  // least as new. Users that no entry explains get an entry that is no
  // member: the next list that does not hold them removes them.
  enum class Listing : uint8_t { kUnknown, kYes, kNo };
  struct SurveyState {
    bool running = false;
    bool told = false;       // the last survey listed at least one slot
    bool restarted = false;  // slots not listed are known to be empty
    bool again = false;      // the core restarted while it ran
    std::array<Listing, core::kSlots> can{};
    std::array<bool, core::kSlots> listed{};  // by the running survey
  };
  // Every slot of core `shard` unknown, for a survey to tell.
  void Unknown(size_t shard) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Lists the `index`th served slot, then the next ones.
  void SurveySlot(size_t shard, size_t index);
  void Holds(size_t shard, core::Slot slot,
             const std::vector<core::HeldUser>& users)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Surveyed(size_t shard);
  // Ends a survey: what it could not tell after a restart is absent, and
  // the load's additions that waited for it are scheduled. Whether that
  // ended the load.
  bool Told(size_t shard, SurveyState& survey)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The requests that bring the entry to its wanted state; `changed` tells
  // whether a present user is replaced for new data.
  std::vector<Step> Plan(const core::Key& key, const Entry& entry, bool force,
                         bool* changed) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // Shadowsocks ports (provisioner_ports.cc). A claim names the account that
  // holds a port on a core, and the SlotData its inbound was made of.
  struct Claim {
    core::Key owner;
    uint64_t data = 0;
  };
  static uint32_t PortKey(size_t shard, int64_t port) {
    return static_cast<uint32_t>(shard) << 16 | static_cast<uint32_t>(port);
  }
  // Whether the claim's owner still holds `port`: it wants it, or its
  // inbound may be there.
  bool Holds(const Claim& claim, int64_t port) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The account other than `key` that holds the entry's wanted port, if
  // any.
  const core::Key* PortHolder(const core::Key& key, const Entry& entry) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Claims `port` for `key` unless another account holds it; whether the
  // port is the account's now.
  bool ClaimPort(const core::Key& key, const Entry& entry, int64_t port,
                 uint64_t data) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // What a list tells: its wanted accounts claim, in its order, the ports
  // no one holds.
  void ClaimListed(const client::AccountList& list, size_t i,
                   const core::Key& key, const Entry& entry)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Records the entry's refusals and shared port, queueing a warning for
  // each that changed.
  void Note(const core::Key& key, const Entry& entry)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void NoteRefusals(const core::Key& key, const Entry& entry)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void NoteSharedPort(const core::Key& key, const Entry& entry)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Writes the warnings queued under the lock; call without it.
  void Flush();

  // Starts waiting operations of `lane` while its window has room.
  void Pump(size_t lane);
  // Takes the next waiting account of `lane` and plans its operation; null
  // when none waits or the window is full.
  std::shared_ptr<Operation> Take(size_t lane);
  std::shared_ptr<Operation> Prepare(const core::Key& key, Entry& entry)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Next(std::shared_ptr<Operation> op);
  void StepEnded(const std::shared_ptr<Operation>& op, absl::Status status);
  void Finish(std::shared_ptr<Operation> op);
  void Report(const Operation& op) const;
  // Whether the step may be sent: a Shadowsocks addition only on a port the
  // account holds (claimed now when no one does).
  bool Sendable(const core::Key& key, const proto::Account& account,
                const Step& step) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  core::Core* const core_;
  const std::shared_ptr<logger::Logger> logger_;
  const Options options_;
  const Hooks hooks_;
  const std::vector<core::Slot> slots_;
  std::atomic<uint64_t> stamp_{0};
  std::atomic<uint64_t> operations_{0};

  mutable std::mutex mu_;
  std::condition_variable idle_;  // also told when an operation ends
  // Keyed by the account's key; the hash text of keys that cannot give it
  // back (see core::KeyOf) is kept in `texts_`.
  Entries entries_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<core::Key, std::string> texts_ ABSL_GUARDED_BY(mu_);
  struct Lane {
    std::deque<core::Key> waiting;
    size_t running = 0;
  };
  std::vector<Lane> lanes_ ABSL_GUARDED_BY(mu_);
  size_t busy_ ABSL_GUARDED_BY(mu_) = 0;    // operations waiting or running
  size_t events_ ABSL_GUARDED_BY(mu_) = 0;  // of them, for events
  uint32_t generation_ ABSL_GUARDED_BY(mu_) = 0;  // successful lists
  uint64_t list_stamp_ ABSL_GUARDED_BY(mu_) = 0;  // of the newest list
  size_t loading_ ABSL_GUARDED_BY(mu_) = 0;       // load operations not ended
  VlessIds vless_ids_ ABSL_GUARDED_BY(mu_);
  std::vector<SurveyState> surveys_ ABSL_GUARDED_BY(mu_);  // by core
  // By PortKey; at most 65,536 per core, whatever the number of accounts.
  absl::flat_hash_map<uint32_t, Claim> ports_ ABSL_GUARDED_BY(mu_);
  // Accounts whose refusal was told, with a digest of the data it was for.
  absl::flat_hash_map<core::Key, uint64_t> refusals_ ABSL_GUARDED_BY(mu_);
  // Accounts left out of a port, with the port's key and its holder, as
  // told.
  struct Shared {
    uint32_t port_key = 0;
    core::Key holder{};
    bool operator==(const Shared&) const = default;
  };
  absl::flat_hash_map<core::Key, Shared> shared_ ABSL_GUARDED_BY(mu_);
  // Warnings found under the lock, written by Flush.
  struct Notice {
    std::string hash;
    std::string inbounds;  // refused: the slots' names; empty: a shared port
    std::string detail;    // refused: why; shared port: its holder
    int64_t port = 0;
  };
  std::vector<Notice> notices_ ABSL_GUARDED_BY(mu_);
};

}  // namespace api

#endif  // TARN_API_PROVISIONER_H_
