/*
 * Sends events to the subscribed clients, with one write in flight per stream. Hub::Send pushes an
 * event to each open stream; Push starts a write if the stream is idle, and OnWriteDone then works
 * through the queue. A call starts as pending, Resolve opens or refuses it, and End, a cancel or a
 * failed write closes it. Locks are taken hub first, then stream, so a stream releases its own
 * lock before it calls Detach.
 */
#include "devcache/streams.h"

#include <utility>

namespace devcache {

void Stream::Push(const proto::Event& event) {
  {
    std::lock_guard lock(mu_);
    if (ending_ || finished_) return;
    queue_.push_back(event);
    if (writing_) return;
    writing_ = true;
    // gRPC reads the message until OnWriteDone, so it needs a place that later pushes don't touch;
    // writing_ keeps current_ reserved for it.
    current_ = std::move(queue_.front());
    queue_.pop_front();
  }
  StartWrite(&current_);
}

void Stream::End(const grpc::Status& status, bool detach) {
  {
    std::lock_guard lock(mu_);
    if (ending_ || finished_) return;
    ending_ = true;
    end_status_ = status;
    if (writing_) return;  // OnWriteDone finishes once the queue is written
    // Set under the lock by whichever path gets here first, so Finish is called once even if End
    // and a cancel race.
    finished_ = true;
  }
  Close(status, detach);
}

void Stream::OnWriteDone(bool ok) {
  grpc::Status status;
  {
    std::lock_guard lock(mu_);
    if (ok && !queue_.empty()) {
      current_ = std::move(queue_.front());
      queue_.pop_front();
    } else {
      writing_ = false;
      if (finished_ || (ok && !ending_)) return;
      // A failed write means the client has gone.
      finished_ = true;
      queue_.clear();
      status = ok ? end_status_
                  : grpc::Status(grpc::StatusCode::CANCELLED, "write failed");
      // From here `ok` means that another write follows.
      ok = false;
    }
  }
  if (ok) {
    StartWrite(&current_);
  } else {
    Close(status, /*detach=*/true);
  }
}

void Stream::OnCancel() {
  {
    std::lock_guard lock(mu_);
    // With the queue empty, a write still in flight is followed by the finish and not by more
    // writes to a client that has cancelled.
    queue_.clear();
  }
  End(grpc::Status::CANCELLED);
}

void Stream::Close(const grpc::Status& status, bool detach) {
  if (detach) hub_->Detach(this);
  Finish(status);
}

Stream* Hub::Add() {
  const uint64_t id = calls_.fetch_add(1) + 1;
  auto* stream = new Stream(this, id);
  std::lock_guard lock(mu_);
  pending_.emplace(id, stream);
  cv_.notify_all();
  return stream;
}

void Hub::Resolve(uint64_t id, const grpc::Status& status) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return;  // cancelled meanwhile, maybe deleted
  Stream* stream = it->second;
  pending_.erase(it);
  if (!status.ok() || closed_) {
    stream->End(status.ok() ? grpc::Status(grpc::StatusCode::UNAVAILABLE,
                                           "server stopping")
                            : status,
                /*detach=*/false);
    return;
  }
  stream->StartSendInitialMetadata();
  streams_.insert(stream);
  cv_.notify_all();
}

void Hub::Detach(Stream* stream) {
  std::lock_guard lock(mu_);
  pending_.erase(stream->id());
  streams_.erase(stream);
  cv_.notify_all();
}

void Hub::Send(const std::string& type, const std::string& id) {
  proto::Event event;
  event.set_id(id);
  event.set_type(type);
  std::lock_guard lock(mu_);
  for (Stream* stream : streams_) stream->Push(event);
}

void Hub::EndAll(const grpc::Status& status) {
  std::unordered_set<Stream*> ending;
  std::lock_guard lock(mu_);
  ending.swap(streams_);
  cv_.notify_all();
  // Still under the lock: a stream that is finishing on its own waits in
  // Detach, so none of these can be deleted meanwhile.
  for (Stream* stream : ending) stream->End(status, /*detach=*/false);
}

void Hub::Close(const grpc::Status& status) {
  {
    std::lock_guard lock(mu_);
    // Set before EndAll, so no stream can be listed after the sweep while the hub is closed.
    // Pending streams are not swept: they end when they are resolved.
    closed_ = true;
  }
  EndAll(status);
}

void Hub::Open() {
  std::lock_guard lock(mu_);
  closed_ = false;
}

size_t Hub::Subscribers() const {
  std::lock_guard lock(mu_);
  return streams_.size();
}

bool Hub::WaitForSubscribers(size_t n,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return streams_.size() >= n; });
}

bool Hub::WaitForCalls(uint64_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return calls_.load() >= n; });
}

bool Hub::WaitForPending(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return pending_.size() == n; });
}

}  // namespace devcache
