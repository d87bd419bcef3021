// The open Subscribe streams of the development cache service.
//
// A Stream is a gRPC callback reactor: gRPC owns it from the Subscribe
// handler until OnDone, where it deletes itself. The Hub lists the streams
// that are open. A stream is deleted only after it has left the hub, and
// leaving takes the hub's lock, so a stream seen under that lock is alive.
//
// Thread-safety: every public method may be called from any thread.
#ifndef TARN_TOOLS_DEVCACHE_STREAMS_H_
#define TARN_TOOLS_DEVCACHE_STREAMS_H_

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "absl/base/thread_annotations.h"
#include "service.pb.h"

namespace devcache {

class Hub;

class Stream : public grpc::ServerWriteReactor<proto::Event> {
 public:
  Stream(Hub* hub, uint64_t id) : hub_(hub), id_(id) {}
  uint64_t id() const { return id_; }

  // Queues one event; events are written one at a time, in order.
  void Push(const proto::Event& event);
  // Ends the stream with `status` once the queued events are written.
  // `detach` false: the caller holds the hub's lock and has removed the
  // stream from the hub itself.
  void End(const grpc::Status& status, bool detach = true);

 private:
  void OnWriteDone(bool ok) override;
  void OnCancel() override;
  void OnDone() override { delete this; }
  // Leaves the hub (when `detach`), then finishes the call.
  void Close(const grpc::Status& status, bool detach);

  Hub* const hub_;
  const uint64_t id_;
  std::mutex mu_;
  std::deque<proto::Event> queue_ ABSL_GUARDED_BY(mu_);
  proto::Event current_;  // the event being written; owned by the write
  bool writing_ ABSL_GUARDED_BY(mu_) = false;
  bool ending_ ABSL_GUARDED_BY(mu_) = false;
  bool finished_ ABSL_GUARDED_BY(mu_) = false;
  grpc::Status end_status_ ABSL_GUARDED_BY(mu_);
};

class Hub {
 public:
  // Makes the stream of a new Subscribe call, pending until Resolve. The
  // call's fault may hold it back; meanwhile the client may cancel it, so
  // it is named by id from then on.
  Stream* Add();
  // A pending stream: with OK, lists it as open (or ends it while the hub
  // is closed); else ends it with `status`. No-op once it has ended.
  void Resolve(uint64_t id, const grpc::Status& status);
  // Removes the stream from the lists (no-op when absent).
  void Detach(Stream* stream);

  // Sends one event to every open stream.
  void Send(const std::string& type, const std::string& id);
  // Ends every open stream with `status`.
  void EndAll(const grpc::Status& status);
  // EndAll, and refuse new streams until Open.
  void Close(const grpc::Status& status);
  void Open();

  size_t Subscribers() const;
  uint64_t Calls() const { return calls_.load(); }
  bool WaitForSubscribers(size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForCalls(uint64_t n, std::chrono::milliseconds timeout) const;
  // Waits until exactly `n` streams are held back by a fault.
  bool WaitForPending(size_t n, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::unordered_set<Stream*> streams_ ABSL_GUARDED_BY(mu_);
  std::unordered_map<uint64_t, Stream*> pending_ ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  std::atomic<uint64_t> calls_{0};
};

}  // namespace devcache

#endif  // TARN_TOOLS_DEVCACHE_STREAMS_H_
