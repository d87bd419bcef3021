// The agent's link to the account cache service.
//
// Thread-safety: every method may be called from any thread at once; the
// gRPC channel carries concurrent calls by itself. Subscribe runs on a
// thread of its own for the life of the process.
#ifndef TARN_CACHE_CLIENT_CLIENT_H_
#define TARN_CACHE_CLIENT_CLIENT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "cache/client/account_list.h"
#include "cache/client/config.h"
#include "cache/client/observer.h"
#include "logger/logger.h"
#include "service.pb.h"

namespace client {

// Called with the account hash that an event carries.
using EventFunc = std::function<void(const std::string& hash)>;
// Called once with the outcome of an account lookup.
using AccountFunc = std::function<void(absl::StatusOr<proto::Account>)>;
// Called once with the outcome of a usage report.
using StateFunc = std::function<void(absl::StatusOr<proto::AccountState>)>;
// Called once with the outcome of an account list fetch.
using ListFunc = std::function<void(absl::StatusOr<AccountList>)>;

// Lets whoever started a call stop it once nobody waits for its answer: the
// call then ends CANCELLED at once and its resources go. Cancel may be
// called from any thread, before the call is bound to it or after its end.
class Cancellation {
 public:
  void Cancel();

 private:
  friend class API;
  // Runs `cancel` at the first Cancel (at once if that came already).
  void Bind(std::function<void()> cancel);

  std::mutex mu_;
  bool cancelled_ ABSL_GUARDED_BY(mu_) = false;
  std::function<void()> cancel_ ABSL_GUARDED_BY(mu_);
};

// The bounds of one lookup started without waiting.
struct CallOptions {
  // When the call must have ended; the earlier of this and cache.timeout
  // from its start holds. None: cache.timeout.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::shared_ptr<Cancellation> cancel;  // may be null
};

// Abstract so that the agent can be tested against a double.
//
// Deadlines: every unary call ends DEADLINE_EXCEEDED once cache.timeout has
// passed without its answer. The account list, which may be large, must
// begin to arrive within cache.timeout and then has kListTransfer to arrive
// whole. The event stream lives on: only keepalive watches it.
class Client {
 public:
  virtual ~Client() = default;

  // Releases the link and cancels the lookups and reports started without
  // waiting; returns the first error met.
  virtual absl::Status Close() = 0;
  // One account by hash; an error status when the service has none.
  virtual absl::StatusOr<proto::Account> GetAccount(
      const std::string& hash) = 0;
  // The same lookup without waiting, within `options`: `done` runs once, on
  // a thread of the gRPC library (or on the caller's, when the call cannot
  // start), and must not block.
  virtual void GetAccountAsync(const std::string& hash,
                               const CallOptions& options,
                               AccountFunc done) = 0;
  // Within cache.timeout alone.
  void GetAccountAsync(const std::string& hash, AccountFunc done) {
    GetAccountAsync(hash, CallOptions{}, std::move(done));
  }
  // Every account the node is to serve, in the service's order.
  virtual absl::StatusOr<AccountList> GetAccounts() = 0;
  // The same fetch without waiting: `done` runs once, as for a lookup.
  // Close cancels a fetch in flight.
  virtual void GetAccountsAsync(ListFunc done) = 0;
  // One usage report; `username` is sent even when empty.
  virtual absl::StatusOr<proto::AccountState> SetUsage(
      const std::string& hash, const std::string& username, double usage) = 0;
  // The same report without waiting: `done` runs once, on a thread of the
  // gRPC library (or on the caller's, when the call cannot start), and must
  // not block. Close cancels the reports in flight.
  virtual void SetUsageAsync(const std::string& hash,
                             const std::string& username, double usage,
                             StateFunc done) = 0;
  // Follows the event stream, calling activate or deactivate for each event
  // in stream order, and subscribes again whenever the stream fails or ends.
  // Returns only once Close has run.
  virtual void Subscribe(EventFunc activate, EventFunc deactivate) = 0;
  // Whether an event stream is open on a connected channel (for telemetry;
  // a double that has no stream says false).
  virtual bool EventStreamUp() const { return false; }
};

// How long an account list that has begun to arrive may take to arrive
// whole: the largest answer the client takes (256 MiB, some two million
// accounts) over a link of 4 Mbit/s.
inline constexpr std::chrono::minutes kListTransfer{10};

// Opens the channels to config.Address, over TLS when config.TLS is on and
// in plaintext otherwise; never fails (a failed dial is logged and every
// call then fails with an error status). A TLS handshake that fails is a
// connection failure like any other: gRPC tries again after its back-off.
// `observer`, when given, is told of every call's end.
std::unique_ptr<Client> New(const Config& config,
                            std::shared_ptr<logger::Logger> logger,
                            std::shared_ptr<Observer> observer = nullptr);

}  // namespace client

#endif  // TARN_CACHE_CLIENT_CLIENT_H_
