#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "cache/client/api.h"
#include "logger/error_text.h"

namespace client {

namespace {

// Pauses between subscriptions that keep failing before any event came, so
// that a service refusing every stream is not asked thousands of times a
// second. The first failure after a good stream resubscribes at once.
constexpr std::chrono::milliseconds kFirstPause(50);
constexpr std::chrono::milliseconds kMaxPause(5000);
// A stream that stayed open this long counts as good even without events.
constexpr std::chrono::seconds kGoodStreamAge(5);
// How long a stream whose reading ended may take to report its status.
constexpr std::chrono::seconds kFinishGrace(1);

std::chrono::milliseconds PauseAfter(int failures) {
  if (failures <= 1) return std::chrono::milliseconds(0);
  const int doublings = std::min(failures - 2, 16);
  return std::min(kFirstPause * (1 << doublings), kMaxPause);
}

std::string ReceiveErrorText(const absl::Status& status) {
  return status.ok() ? kEndOfStream : logger::ErrorText(status);
}

}  // namespace

void API::Subscribe(EventFunc activate, EventFunc deactivate) {
  const proto::SubscribeRequest request;
  int failures = 0;  // in a row, without an event
  bool first = true;
  while (!Closed()) {
    bool good = false;
    if (!first && observer_) observer_->Resubscribing();
    first = false;
    absl::StatusOr<std::shared_ptr<Stream>> stream = Open(request);
    if (!stream.ok()) {
      if (Closed()) return;
      logger_->Error("failed to subscribe events",
                     {{"error", logger::ErrorText(stream.status())}});
    } else {
      const auto opened = std::chrono::steady_clock::now();
      bool got_event = false;
      stream_open_ = true;
      absl::Status status = Receive(**stream, activate, deactivate, &got_event);
      stream_open_ = false;
      if (observer_) observer_->Ended(Method::kSubscribe, status.code());
      // Cancelled by Close: the end asked for, not a failure.
      if (Closed()) return;
      logger_->Error("failed to receive events",
                     {{"error", ReceiveErrorText(status)}});
      good = got_event ||
             std::chrono::steady_clock::now() - opened >= kGoodStreamAge;
    }
    failures = good ? 1 : failures + 1;
    if (!Pause(PauseAfter(failures))) return;
  }
}

absl::StatusOr<std::shared_ptr<API::Stream>> API::Open(
    const proto::SubscribeRequest& request) {
  auto stream = std::make_shared<Stream>();
  {
    std::lock_guard lock(mu_);
    events_ = nullptr;
    if (absl::Status usable = Usable(); !usable.ok()) return usable;
    // Stored before the call starts: a Close from now on cancels it.
    events_ = stream;
  }
  stream->reader = events_client_->Subscribe(&stream->context, request);
  return stream;
}

absl::Status API::Receive(Stream& stream, const EventFunc& activate,
                          const EventFunc& deactivate, bool* got_event) {
  proto::Event event;
  while (stream.reader->Read(&event)) {
    *got_event = true;
    // Exact, byte-for-byte types only; anything else is skipped silently.
    if (event.type() == "activate") {
      activate(event.id());
    } else if (event.type() == "deactivate") {
      deactivate(event.id());
    }
  }
  return FinishStream(stream);
}

absl::Status API::FinishStream(Stream& stream) {
  // Read also ends when a message cannot be parsed; the server then still
  // holds the stream open and Finish would wait for a status forever. After
  // a normal end the status is already there and Finish returns at once, so
  // a stream that has not finished shortly after is cancelled.
  std::mutex mu;
  std::condition_variable done;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!done.wait_for(lock, kFinishGrace, [&] { return finished; })) {
      stream.context.TryCancel();
    }
  });
  grpc::Status status = stream.reader->Finish();
  {
    std::lock_guard lock(mu);
    finished = true;
  }
  done.notify_one();
  watchdog.join();
  return FromGrpc(status);
}

bool API::Pause(std::chrono::milliseconds pause) {
  if (pause.count() == 0) return !Closed();
  std::unique_lock lock(mu_);
  closing_.wait_for(lock, pause, [this] { return closed_.load(); });
  return !closed_.load();
}

}  // namespace client
