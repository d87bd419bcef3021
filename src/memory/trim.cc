#include "memory/trim.h"

#include <malloc.h>

#include <cstdlib>

#include <system_error>
#include <thread>
#include <utility>

namespace memory {

void TuneHeap() {
  // Values given in the environment (MALLOC_MMAP_THRESHOLD_, MALLOC_ARENA_MAX)
  // are the operator's: they win.
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) {
    ::mallopt(M_MMAP_THRESHOLD, 128 << 10);
  }
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, 2);
}

void ReturnFree() { ::malloc_trim(0); }

void ReturnFreeInBackground() {
  try {
    std::thread(ReturnFree).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the memory is given back at a later burst.
  }
}

Trimmer::Trimmer(Options options) : options_(std::move(options)) {}

void Trimmer::Started(size_t n) {
  const size_t running = running_.fetch_add(n, std::memory_order_acq_rel) + n;
  size_t peak = peak_.load(std::memory_order_relaxed);
  while (running > peak && !peak_.compare_exchange_weak(
                               peak, running, std::memory_order_relaxed)) {
  }
}

void Trimmer::Ended(size_t n) {
  // Every end but the one that empties the count is a subtraction alone.
  if (running_.fetch_sub(n, std::memory_order_acq_rel) != n) return;
  {
    std::lock_guard lock(mu_);
    if (peak_.load(std::memory_order_relaxed) < options_.burst) return;
    const Clock::time_point now = options_.now();
    if (released_once_ && now - last_release_ < options_.gap) return;
    released_once_ = true;
    last_release_ = now;
    // Work started since the count emptied belongs to the next burst.
    peak_.store(running_.load(std::memory_order_relaxed),
                std::memory_order_relaxed);
  }
  options_.release();
}

}  // namespace memory
