// The cache client behind `Client`: gRPC channels to the account cache
// service (plaintext, or TLS when configured), and the loop that follows its
// event stream.
//
// Thread-safety: every method may be called from any thread at once; the
// channel and stub carry concurrent calls themselves and take no lock here.
// Only the current event stream and the closed flag sit under `mu_`, never
// held while receiving.
#ifndef TARN_CACHE_CLIENT_API_H_
#define TARN_CACHE_CLIENT_API_H_

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/time/time.h"
#include "cache/client/client.h"
#include "cache/client/watchdog.h"
#include "rpc/status.h"
#include "service.grpc.pb.h"

namespace client {

// The gRPC channel settings of the cache link, with keepalive pings every
// `keepalive` (0: none), exposed for tests.
grpc::ChannelArguments ChannelArgs(std::chrono::nanoseconds keepalive);
// The same for the event stream's channel of its own, whose receive window
// stays at HTTP/2's initial 64 KiB: events that come faster than the cores
// take them wait at the service, not in tarn's memory (with the growing
// window of the other channel, megabytes of them).
grpc::ChannelArguments EventChannelArgs(std::chrono::nanoseconds keepalive);
// The default service configuration: wait-for-ready and a retry policy for
// Subscribe only.
extern const char kServiceConfig[];

// Error text of a stream that the service ended normally: gRPC reports OK
// there, but the loop treats any end as a failure to receive.
inline constexpr char kEndOfStream[] = "EOF";

class API : public Client {
 public:
  // `conn` may be null (no usable channel): every call then fails. The
  // event stream goes over `events_conn`, or over `conn` when it is null.
  API(std::shared_ptr<grpc::Channel> conn, Config config,
      std::shared_ptr<logger::Logger> logger,
      std::shared_ptr<Observer> observer = nullptr,
      std::shared_ptr<grpc::Channel> events_conn = nullptr);
  // Closes the client and waits for the calls it started to end.
  ~API() override;

  absl::Status Close() override;
  absl::StatusOr<proto::Account> GetAccount(const std::string& hash) override;
  void GetAccountAsync(const std::string& hash, const CallOptions& options,
                       AccountFunc done) override;
  absl::StatusOr<AccountList> GetAccounts() override;
  void GetAccountsAsync(ListFunc done) override;
  absl::StatusOr<proto::AccountState> SetUsage(const std::string& hash,
                                               const std::string& username,
                                               double usage) override;
  void SetUsageAsync(const std::string& hash, const std::string& username,
                     double usage, StateFunc done) override;
  void Subscribe(EventFunc activate, EventFunc deactivate) override;
  bool EventStreamUp() const override;

 private:
  // One Subscribe call: its context (cancelled by Close) and its reader.
  struct Stream {
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReader<proto::Event>> reader;
  };

  // The calls started without waiting and not yet ended, so that Close can
  // cancel them and the client's end can wait for them. Shared with their
  // callbacks.
  class InFlight {
   public:
    // Registers a call about to start; false once closed (it must not).
    bool Add(std::shared_ptr<grpc::ClientContext> context);
    // Ends a registered call from its callback, after its `done` ran: drops
    // the callback's reference and the registry's, so the call's context
    // (and the channel reference it holds) is gone before the call counts
    // as ended. Were the last channel reference dropped on one of gRPC's
    // threads, gRPC would shut itself down on a detached thread that can
    // race the process's exit.
    template <typename Call>
    void Finish(std::shared_ptr<Call>& call) {
      grpc::ClientContext* key = &call->context;
      call.reset();
      Remove(key);
    }
    // Cancels every call registered and refuses new ones.
    void CancelAll();
    // Counts as a call under way while the result is held: a thread that
    // may drop a call's last reference (cancelling it from outside gRPC)
    // keeps the client's end waiting until it has.
    std::shared_ptr<void> Hold();
    // Waits until every registered call has ended, at most `limit`.
    bool WaitIdle(std::chrono::milliseconds limit);

   private:
    void Remove(grpc::ClientContext* context);

    std::mutex mu_;
    std::condition_variable idle_;
    bool closed_ ABSL_GUARDED_BY(mu_) = false;
    size_t open_ ABSL_GUARDED_BY(mu_) = 0;  // registered, not yet ended
    absl::flat_hash_map<grpc::ClientContext*,
                        std::shared_ptr<grpc::ClientContext>>
        calls_ ABSL_GUARDED_BY(mu_);
  };

  class ListCall;

  // Why no call can be made now, or OK.
  absl::Status Usable() const;
  // The deadline of a unary call starting now.
  std::chrono::system_clock::time_point Deadline() const {
    return std::chrono::system_clock::now() +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(
               timeout_);
  }
  // Opens a stream and stores it in `events_`; on failure `events_` is none.
  absl::StatusOr<std::shared_ptr<Stream>> Open(
      const proto::SubscribeRequest& request);
  // Hands events to the callbacks until the stream fails or ends; returns
  // the error and whether any event came.
  absl::Status Receive(Stream& stream, const EventFunc& activate,
                       const EventFunc& deactivate, bool* got_event);
  // The stream's final status; cancels a stream that does not end by itself
  // once reading has stopped (a message that could not be parsed).
  absl::Status FinishStream(Stream& stream);
  // Waits `pause` or until Close; false once closed.
  bool Pause(std::chrono::milliseconds pause);
  bool Closed() const { return closed_.load(); }
  // Tells the observer, if any, of a call's end.
  void Observe(Method method, const grpc::Status& status) const {
    if (observer_) {
      observer_->Ended(method,
                       static_cast<absl::StatusCode>(status.error_code()));
    }
  }

  const std::shared_ptr<grpc::Channel> conn_;
  const Config config_;
  const std::chrono::nanoseconds timeout_;  // cache.timeout
  const std::shared_ptr<logger::Logger> logger_;
  const std::unique_ptr<proto::Cache::Stub> client_;
  const std::shared_ptr<grpc::Channel> events_conn_;
  const std::unique_ptr<proto::Cache::Stub> events_client_;
  const std::shared_ptr<Observer> observer_;  // may be null

  const std::shared_ptr<InFlight> in_flight_ = std::make_shared<InFlight>();
  Watchdog watchdog_;  // ends account lists whose answer never began
  mutable std::mutex mu_;
  std::shared_ptr<Stream> events_ ABSL_GUARDED_BY(mu_);
  // Set once, under `mu_`; read without it on every call.
  std::atomic<bool> closed_{false};
  std::condition_variable closing_;       // wakes Pause when closed_ is set
  std::atomic<bool> stream_open_{false};  // a stream is being received
};

using rpc::FromGrpc;

}  // namespace client

#endif  // TARN_CACHE_CLIENT_API_H_
