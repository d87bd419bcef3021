/*
 * Checks that a State survives being written and read back, and that damaged input is refused with
 * an exact reason. Tests of whole files go through Save and Load in a folder made for each test;
 * tests of the byte format call Encode and Decode directly, which give the bare reason without the
 * path Load puts before it. FileOf builds files that Encode would not, with a matching checksum,
 * so that the record parsing behind the checksum is reached too.
 */
#include "state/state.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "gtest/gtest.h"

namespace state {

// The operators stand in namespace state, outside the unnamed one, so that argument-dependent
// lookup finds them from inside std::vector's own comparison and from EXPECT_EQ. Amounts are
// compared exactly, without tolerance: a round trip must not lose a bit.
bool operator==(const Session& a, const Session& b) {
  return a.name == b.name && a.since_seconds == b.since_seconds &&
         a.since_nanos == b.since_nanos && a.sent == b.sent &&
         a.received == b.received;
}
bool operator==(const Pending& a, const Pending& b) {
  return a.key == b.key && a.bytes == b.bytes &&
         a.since_unix_ms == b.since_unix_ms;
}
bool operator==(const Counter& a, const Counter& b) {
  return a.key == b.key && a.value == b.value;
}
bool operator==(const CoreCounters& a, const CoreCounters& b) {
  return a.core == b.core && a.counters == b.counters;
}
// A field added to State must be added here as well, or the round-trip tests would pass while it
// is lost.
bool operator==(const State& a, const State& b) {
  return a.sessions == b.sessions && a.accounts == b.accounts &&
         a.users == b.users && a.held == b.held &&
         a.sent_accounts == b.sent_accounts && a.sent_users == b.sent_users &&
         a.counters == b.counters;
}

namespace {

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and afterwards pattern
    // holds the real name.
    std::string pattern = ::testing::TempDir() + "state-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/state";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void WriteBytes(const std::string& bytes) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
  }

  std::string dir_;
  std::string path_;
};

// The values sit at the edges of what a record can hold: negative times, the largest nanosecond
// part, an empty name, fractions, a held entry that is no hash, INT64_MAX, and a core without
// counters.
State Sample() {
  State s;
  s.sessions = {{"alice", 63901234567, 0, 118242, 322136},
                {"bob", -5, 999999999, 1e15, 0.5},
                {"", 0, 0, 0, 0}};
  s.accounts = {{"0123456789abcdef0123456789abcdef", 3145728, 1797482117000},
                {"fedcba9876543210fedcba9876543210", 0, -1}};
  s.users = {{"alice", 2048.5, 1797482117123}};
  s.held = {"0123456789abcdef0123456789abcdef", "not a hash"};
  s.sent_accounts = {{"00000000000000000000000000000001", 4096, 1797482117000}};
  s.sent_users = {{"bob", 512, 1797482117001}};
  s.counters = {{"127.0.0.1:10085",
                 {{"0123456789abcdef0123456789abcdef", 1},
                  {"fedcba9876543210fedcba9876543210", INT64_MAX}}},
                {"127.0.0.1:10086", {}}};
  return s;
}

// A file of format `version` around `payload`, with a true length and
// checksum.
std::string FileOf(uint32_t version, const std::string& payload) {
  // The header is 24 bytes. The first 8 are kept from a real file; then come the version at 8, the
  // payload length at 12 and the checksum at 20, the numbers in little-endian order.
  std::string bytes = Encode(State{}).substr(0, 24);
  for (int i = 0; i < 4; ++i) bytes[8 + i] = static_cast<char>(version >> (8 * i));
  for (int i = 0; i < 8; ++i) {
    bytes[12 + i] = static_cast<char>(uint64_t{payload.size()} >> (8 * i));
  }
  // This is the common reflected CRC-32, worked bit by bit over the payload alone. Computing it
  // here keeps the test independent of the code it checks.
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : payload) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = crc & 1 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  crc ^= 0xFFFFFFFFu;
  for (int i = 0; i < 4; ++i) bytes[20 + i] = static_cast<char>(crc >> (8 * i));
  return bytes + payload;
}

TEST_F(StateTest, SavedStateLoadsBackExactly) {
  // The second round saves over the file of the first, so replacing an existing file is covered
  // too.
  for (const State& want : {State{}, Sample()}) {
    ASSERT_TRUE(Save(path_, want).ok());
    absl::StatusOr<State> got = Load(path_);
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_TRUE(*got == want);
  }
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
}

TEST_F(StateTest, ALeftoverTempFileIsReplacedWithMode0600) {
  { std::ofstream(path_ + ".tmp") << "half a file from a crash"; }
  // The mode given to open counts only when a file is created. A save that merely reopened this
  // leftover would carry 0644 through the rename.
  ASSERT_EQ(chmod((path_ + ".tmp").c_str(), 0644), 0);
  ASSERT_TRUE(Save(path_, Sample()).ok());
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(Load(path_).ok());
}

TEST_F(StateTest, AFailedSaveLeavesTheOldFile) {
  ASSERT_TRUE(Save(path_, Sample()).ok());
  // The temp path is taken by a folder: the write fails before the rename.
  ASSERT_TRUE(std::filesystem::create_directory(path_ + ".tmp"));
  // The state saved here is empty and differs from the one on disk, so the load below can tell
  // which of them survived.
  absl::Status saved = Save(path_, State{});
  EXPECT_EQ(saved.message(), "open " + path_ + ".tmp: is a directory");
  absl::StatusOr<State> kept = Load(path_);
  ASSERT_TRUE(kept.ok()) << kept.status();
  EXPECT_TRUE(*kept == Sample());
}

TEST_F(StateTest, AMissingFileIsAFirstStart) {
  absl::StatusOr<State> got = Load(path_);
  // A code of its own lets a caller tell a first start from a damaged file, which gives kDataLoss.
  EXPECT_EQ(got.status().code(), absl::StatusCode::kNotFound);
}

TEST_F(StateTest, BadFilesGiveTheirReason) {
  std::string newer = Encode(Sample());
  // Only the low byte changes. The checksum does not cover the header, so the version is what gets
  // reported, here and for version 0.
  newer[8] = 4;  // format version, little-endian
  std::string flipped = Encode(Sample());
  // The middle of the sample lies well past the 24-byte header, so the flipped bit lands in the
  // payload and only the checksum can notice it.
  flipped[flipped.size() / 2] ^= 0x10;
  std::string version0 = Encode(Sample());
  version0[8] = 0;
  // The fixed seed gives the same noise on every run.
  std::mt19937 random(7);
  std::string noise(300, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  static const struct {
    const char* name;
    std::string bytes;
    absl::StatusCode code;
    std::string reason;
  } cases[] = {
      {"empty", "", absl::StatusCode::kDataLoss, "empty"},
      {"random bytes", noise, absl::StatusCode::kDataLoss, "not a state file"},
      {"text", "sessions: 3\n", absl::StatusCode::kDataLoss,
       "not a state file"},
      {"newer version", newer, absl::StatusCode::kFailedPrecondition,
       "format version 4 is newer than this build reads (3)"},
      {"version 0", version0, absl::StatusCode::kDataLoss,
       "corrupt: format version 0"},
      {"a flipped bit", flipped, absl::StatusCode::kDataLoss,
       "checksum mismatch"},
      {"a byte too many", Encode(Sample()) + "x", absl::StatusCode::kDataLoss,
       "corrupt: bytes after the end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(c.bytes);
    absl::StatusOr<State> got = Load(path_);
    EXPECT_EQ(got.status().code(), c.code);
    EXPECT_EQ(got.status().message(), "state file " + path_ + ": " + c.reason);
  }
}

TEST_F(StateTest, EveryTruncationIsAnErrorNeverACrash) {
  const std::string whole = Encode(Sample());
  // Size 0 is left out because an empty file has a reason of its own. The sizes below 24 cut the
  // header itself and must still read as truncated.
  for (size_t size = 1; size < whole.size(); ++size) {
    absl::StatusOr<State> got = Decode(whole.substr(0, size));
    ASSERT_EQ(got.status().code(), absl::StatusCode::kDataLoss) << size;
    EXPECT_EQ(got.status().message(), "truncated") << size;
  }
}

// A payload whose checksum matches but whose records lie (a count far too
// large, a text running past the end) is refused without reserving memory.
TEST_F(StateTest, LyingRecordsBehindAGoodChecksumAreRefused) {
  // The first payload opens with a huge count; the second announces one record whose text of 127
  // bytes is missing; the third has three empty lists and then five held entries that never come.
  // The explicit lengths are needed because a plain literal would end at its first zero byte.
  for (const std::string& payload :
       {std::string("\xff\xff\xff\xff\x0f", 5), std::string("\x01\x7f", 2),
        std::string("\x00\x00\x00\x05", 4)}) {
    const std::string bytes = FileOf(kFormatVersion, payload);
    absl::StatusOr<State> got = Decode(bytes);
    EXPECT_EQ(got.status().code(), absl::StatusCode::kDataLoss);
    EXPECT_TRUE(std::string(got.status().message()).starts_with("corrupt: "))
        << got.status();
  }
}

// Files of the earlier formats still read: the first was written before
// the held accounts were kept, the second before the reports sent and the
// counters read. What they lack is empty.
TEST_F(StateTest, FilesOfEarlierFormatsRead) {
  State sample = Sample();
  const std::string v3 = Encode(sample);
  sample.sent_accounts.clear();
  sample.sent_users.clear();
  sample.counters.clear();
  const std::string v2_payload = Encode(sample).substr(24);
  // An empty list is stored as a single zero byte. With the three newest lists cleared, the
  // payload must end in exactly their counts, and cutting those off leaves what format 2 wrote.
  ASSERT_TRUE(v2_payload.ends_with(std::string(3, '\0')));  // zero counts
  absl::StatusOr<State> got =
      Decode(FileOf(2, v2_payload.substr(0, v2_payload.size() - 3)));
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(*got, sample);
  sample.held.clear();
  const std::string v1_payload = Encode(sample).substr(24);
  // Format 1 lacks the held list too, so four zero counts go. A reader that still looked for them
  // would run past the end.
  got = Decode(FileOf(1, v1_payload.substr(0, v1_payload.size() - 4)));
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(*got, sample);
  EXPECT_EQ(*Decode(v3), Sample());
}

// The cost of keeping state at scale: one pending entry per account, one
// OpenVPN session and one pending entry per common name for a tenth of
// them. Prints the figures; the bound is loose, for a busy CI machine.
TEST_F(StateTest, SaveCostAtScale) {
  for (int accounts : {10'000, 100'000}) {
    State s;
    char hash[33];
    for (int i = 0; i < accounts; ++i) {
      // Multiplying by an odd number modulo 2^32 maps different i to different values, so no two
      // accounts share a hash. The zero padding gives 32 digits, and hash has one more byte for
      // the terminator.
      std::snprintf(hash, sizeof hash, "%032x", i * 2654435761u);
      s.accounts.push_back({hash, 1e6 + i, 1797482117000 + i});
    }
    for (int i = 0; i < accounts / 10; ++i) {
      const std::string name = "user" + std::to_string(i);
      s.sessions.push_back({name, 63901234567 + i, 0, 5e8 + i, 2e8 + i});
      s.users.push_back({name, 7e5 + i, 1797482117000 + i});
    }
    constexpr int kRounds = 5;
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < kRounds; ++round) {
      ASSERT_TRUE(Save(path_, s).ok());
    }
    // The mean over the rounds; all but the first replace an existing file.
    const double save_ms = std::chrono::duration<double, std::milli>(
                               std::chrono::steady_clock::now() - start)
                               .count() /
                           kRounds;
    const auto load_start = std::chrono::steady_clock::now();
    absl::StatusOr<State> loaded = Load(path_);
    const double load_ms = std::chrono::duration<double, std::milli>(
                               std::chrono::steady_clock::now() - load_start)
                               .count();
    ASSERT_TRUE(loaded.ok()) << loaded.status();
    EXPECT_TRUE(*loaded == s);
    const auto size = std::filesystem::file_size(path_);
    std::printf(
        "state file, %d accounts + %d sessions and names: %ju bytes, "
        "save %.1f ms (fsync included), load %.1f ms\n",
        accounts, accounts / 10, static_cast<uintmax_t>(size), save_ms,
        load_ms);
    // The 70 bytes per account include its tenth of a session and of a user entry: 100,000
    // accounts must stay under 7,000,000 bytes.
    EXPECT_LT(size, static_cast<uintmax_t>(accounts) * 70);
    EXPECT_LT(save_ms, 2000);
  }
}

}  // namespace
}  // namespace state
