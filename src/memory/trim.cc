#include "memory/trim.h"

#include <malloc.h>

#include <system_error>
#include <thread>
#include <utility>

namespace memory {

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
  std::lock_guard lock(mu_);
  running_ += n;
  if (running_ > peak_) peak_ = running_;
}

void Trimmer::Ended(size_t n) {
  {
    std::lock_guard lock(mu_);
    running_ -= n;
    if (running_ != 0 || peak_ < options_.burst) return;
    const Clock::time_point now = options_.now();
    if (released_once_ && now - last_release_ < options_.gap) return;
    released_once_ = true;
    last_release_ = now;
    peak_ = 0;
  }
  options_.release();
}

}  // namespace memory
