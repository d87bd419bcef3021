#include "memory/trim.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace memory {
namespace {

using namespace std::chrono_literals;

// A sanitizer brings its own allocator, which malloc_trim does not reach.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST(TrimmerTest, ReleasesWhenABurstEndsAtMostOncePerGap) {
  enum Op { kStart, kEnd };
  static const struct {
    std::chrono::seconds at;
    Op op;
    size_t n;
    int releases;  // total so far
  } steps[] = {
      {0s, kStart, 3, 0},  // below the burst size
      {0s, kEnd, 3, 0},    // small work ending: nothing to give back
      {1s, kStart, 4, 0},  // a burst of 4 ...
      {1s, kStart, 1, 0},  {2s, kEnd, 4, 0},  // ... still one under way
      {2s, kEnd, 1, 1},                       // ends: released
      {3s, kStart, 5, 1},                     // another burst, within the gap
      {4s, kEnd, 5, 1},                       // remembered, not released yet
      {5s, kStart, 1, 1},                     // small work after the gap ...
      {12s, kEnd, 1, 2},    // ... ends: the remembered burst goes back
      {13s, kStart, 1, 2},  // small work only: nothing more
      {30s, kEnd, 1, 2},
  };
  std::chrono::steady_clock::time_point now{};
  int releases = 0;
  Trimmer trimmer({.burst = 4,
                   .gap = 10s,
                   .release = [&] { ++releases; },
                   .now = [&] { return now; }});
  for (const auto& s : steps) {
    now = std::chrono::steady_clock::time_point{} + s.at;
    if (s.op == kStart) {
      trimmer.Started(s.n);
    } else {
      trimmer.Ended(s.n);
    }
    EXPECT_EQ(releases, s.releases) << "at " << s.at.count() << " s";
  }
}

// Lookups start and end on many threads at once (the HTTP server's and
// gRPC's): the count must still empty exactly once, and the burst be
// released exactly then.
TEST(TrimmerTest, ReleasesOnceWhenWorkOnManyThreadsEnds) {
  constexpr int kThreads = 4;
  constexpr size_t kEach = 500;
  std::atomic<int> releases{0};
  Trimmer trimmer({.burst = kThreads * kEach,
                   .gap = std::chrono::hours(1),
                   .release = [&] { ++releases; }});
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (size_t i = 0; i < kEach; ++i) trimmer.Started();
      // Every unit is under way before any ends: the peak is the burst.
      ++started;
      while (started.load() < kThreads) std::this_thread::yield();
      for (size_t i = 0; i < kEach; ++i) {
        EXPECT_EQ(releases.load(), 0);
        trimmer.Ended();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(releases.load(), 1);
  // A second burst within the gap is remembered, not released.
  trimmer.Started(kThreads * kEach);
  trimmer.Ended(kThreads * kEach);
  EXPECT_EQ(releases.load(), 1);
}

// Resident memory of this process in KiB (VmRSS), or -1.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") return status >> value ? value : -1;
  }
  return -1;
}

TEST(ReturnFreeTest, GivesBackWhatAThreadArenaKeeps) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's allocator is not trimmed";
  constexpr size_t kBlocks = 4096;  // 4,096 blocks of 4 KiB: 16 MiB
  constexpr size_t kSize = 4096;
  // Allocated and freed on a thread of its own, so the memory sits in a
  // thread arena, which glibc never shrinks by itself; one block in 64 is
  // kept so the arena's pages are not all at its top.
  std::vector<std::unique_ptr<char[]>> kept;
  long before_free = 0;
  std::thread([&] {
    std::vector<std::unique_ptr<char[]>> blocks;
    for (size_t i = 0; i < kBlocks; ++i) {
      blocks.emplace_back(new char[kSize]);
      std::fill_n(blocks.back().get(), kSize, 'x');
    }
    before_free = ResidentKiB();
    for (size_t i = 0; i < kBlocks; i += 64)
      kept.push_back(std::move(blocks[i]));
    blocks.clear();
  }).join();
  const long held = ResidentKiB();
  ReturnFree();
  const long after = ResidentKiB();
  ASSERT_GT(before_free, 0);
  // Freeing alone gives next to nothing back; the trim gives back most.
  EXPECT_GT(held, before_free - 4 * 1024) << "freeing alone gave back";
  EXPECT_LT(after, held - 8 * 1024) << "held " << held << " KiB";
}

}  // namespace
}  // namespace memory
