/*
 * Queues batches under one lock and lets a fixed set of threads claim their items index by index
 * from the front batch, running each item outside the lock. The destructor drops unclaimed work,
 * then joins the threads.
 */
#include "api/pool.h"

#include <utility>

namespace api {

WorkPool::WorkPool(size_t threads, size_t max_pending)
    : max_pending_(max_pending) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i)
    threads_.emplace_back([this] { Work(); });
}

WorkPool::~WorkPool() {
  std::deque<std::shared_ptr<Batch>> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(batches_);
    pending_ = 0;
  }
  work_ready_.notify_all();
  for (auto& t : threads_) t.join();
  // `dropped` goes last, outside the lock: its functions may own objects
  // whose destructors call back into other parts.
}

bool WorkPool::ForEach(size_t count, std::function<void(size_t)> fn) {
  // An empty batch must not be queued: its first claim would raise next to 1, which never equals a
  // count of 0, so it would never be popped.
  if (count == 0) return true;
  {
    std::lock_guard lock(mu_);
    // pending_ never passes max_pending_, so this subtraction cannot wrap, while pending_ + count
    // could. With a bound of 100 and 90 pending, 10 items are accepted and 11 refused.
    if (stopping_ || count > max_pending_ - pending_) return false;
    batches_.push_back(std::make_shared<Batch>(Batch{count, 0, std::move(fn)}));
    pending_ += count;
  }
  if (count == 1) {
    work_ready_.notify_one();
  } else {
    work_ready_.notify_all();
  }
  return true;
}

bool WorkPool::Post(std::function<void()> fn) {
  return ForEach(1, [fn = std::move(fn)](size_t) { fn(); });
}

bool WorkPool::HasWork() const { return stopping_ || !batches_.empty(); }

bool WorkPool::Idle() const { return pending_ == 0 && running_ == 0; }

void WorkPool::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return Idle(); });
}

void WorkPool::Work() {
  for (;;) {
    std::shared_ptr<Batch> batch;
    size_t index = 0;
    {
      std::unique_lock lock(mu_);
      work_ready_.wait(lock, [this] { return HasWork(); });
      if (stopping_) return;
      // The batch stays alive while its item runs; the last claim pops it.
      batch = batches_.front();
      index = batch->next++;
      if (batch->next == batch->count) batches_.pop_front();
      --pending_;
      ++running_;
    }
    batch->fn(index);
    // Released outside the lock, as this may destroy the function, and before running_ falls, so
    // that WaitIdle does not return while a worker still holds a batch.
    batch.reset();
    std::lock_guard lock(mu_);
    --running_;
    if (Idle()) idle_.notify_all();
  }
}

}  // namespace api
