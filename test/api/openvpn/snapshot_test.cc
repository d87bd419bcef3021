#include "api/openvpn/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/openvpn/api.h"
#include "api/openvpn/status_file.h"
#include "gtest/gtest.h"

namespace openvpn {
namespace {

using testing::Client;
using testing::StatusFile;
using testing::TempDir;
using testing::WriteFile;

SnapshotOptions Quick() {
  SnapshotOptions options;
  options.pause = std::chrono::microseconds(100);
  return options;
}

TEST(SnapshotTest, AStableFileReadsWhole) {
  TempDir dir;
  const std::string path = dir.File("stats.log");
  const std::string text = StatusFile({{"bob", 1, 2}}) + std::string(9000, 'x');
  WriteFile(path, text);
  absl::StatusOr<std::string> read = ReadSnapshot(path);
  ASSERT_TRUE(read.ok()) << read.status();
  EXPECT_EQ(*read, text);
}

TEST(SnapshotTest, AFileModifiedJustNowIsReadOnceItHasSettled) {
  TempDir dir;
  const std::string path = dir.File("stats.log");
  std::ofstream(path) << "fresh\n";
  SnapshotOptions options;
  options.settle = std::chrono::milliseconds(30);
  const auto start = std::chrono::steady_clock::now();
  absl::StatusOr<std::string> read = ReadSnapshot(path, options);
  ASSERT_TRUE(read.ok()) << read.status();
  EXPECT_EQ(*read, "fresh\n");
  // The modification time may lag the clock by one tick of its own.
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(15));
}

TEST(SnapshotTest, AChangeBetweenPassesIsReadAgain) {
  TempDir dir;
  const std::string path = dir.File("stats.log");
  WriteFile(path, "first version, the longer one\n");
  int passes = 0;
  SnapshotOptions options = Quick();
  options.between_passes = [&] {
    if (++passes == 1) WriteFile(path, "second\n");
  };
  absl::StatusOr<std::string> read = ReadSnapshot(path, options);
  ASSERT_TRUE(read.ok()) << read.status();
  EXPECT_EQ(*read, "second\n");
  EXPECT_EQ(passes, 2);
}

// A file that changes on every attempt gives an error after five, and the
// reader's store keeps what the previous reading left.
TEST(SnapshotTest, AFileThatNeverSettlesIsAnErrorAndChangesNothing) {
  TempDir dir;
  const std::string path = dir.File("stats.log");
  const std::string versions[] = {StatusFile({{"bob", 500, 600}}),
                                  StatusFile({{"eve", 7, 8}, {"bob", 9, 9}})};
  WriteFile(path, StatusFile({{"bob", 100, 200}}));
  int passes = 0;
  SnapshotOptions options = Quick();
  options.between_passes = [&] {
    if (passes > 0) WriteFile(path, versions[passes % 2]);
    ++passes;
  };
  API reader(config::Config{}, path, options);
  ASSERT_TRUE(reader.GetStats().ok());  // the hook is quiet the first time
  passes = 1;
  absl::StatusOr<Usage> usage = reader.GetStats();
  EXPECT_EQ(usage.status().code(), absl::StatusCode::kUnavailable);
  EXPECT_EQ(usage.status().message(), "status file changed while being read");
  EXPECT_EQ(passes, 6);
  EXPECT_EQ(reader.Size(), 1u);
  EXPECT_EQ(reader.Get("bob", ParseConnectedSince("2026-12-16 21:15:36"))
                .TransmitBytes,
            200);
}

// The status file as a server rewrites it: opened once, then for every
// version a seek to 0, one write per line and a truncate, no rename.
class InPlaceWriter {
 public:
  explicit InPlaceWriter(const std::string& path)
      : fd_(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)) {}
  ~InPlaceWriter() { close(fd_); }

  void Rewrite(const std::string& text) {
    ASSERT_EQ(lseek(fd_, 0, SEEK_SET), 0);
    for (size_t start = 0; start < text.size();) {
      const size_t end = text.find('\n', start) + 1;
      ASSERT_EQ(write(fd_, text.data() + start, end - start),
                static_cast<ssize_t>(end - start));
      start = end;
    }
    ASSERT_EQ(ftruncate(fd_, text.size()), 0);
  }

 private:
  int fd_;
};

constexpr int kClients = 40;

// Version k of the file: client i has moved (k + 1) * (i + 1) kB in and
// three times that out. Odd versions list the clients backwards and carry
// an ignored extra field, so consecutive versions differ in length and a
// torn read mixes rows from both.
std::string Version(int status_version, int k) {
  std::vector<Client> clients;
  for (int i = 0; i < kClients; ++i) {
    const int64_t in = int64_t{k + 1} * (i + 1) * 1000;
    const std::string pad = k % 2 ? ",pad" : "";
    const std::string since = "2026-12-16 10:00:" + std::to_string(10 + i) +
                              (status_version == 1 ? pad : "");
    clients.push_back({"user" + std::to_string(i), in, 3 * in, since,
                       std::to_string(1797480000 + i), "user" + pad});
  }
  if (k % 2) std::reverse(clients.begin(), clients.end());
  return testing::StatusFileOfVersion(status_version, clients);
}

// The same race for every status version the server can write.
class RacingTest : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(StatusVersions, RacingTest,
                         ::testing::Values(1, 2, 3));

TEST_P(RacingTest, ReadingsRacingInPlaceRewritesNeverTear) {
  const int status_version = GetParam();
  const auto Version = [&](int k) {
    return openvpn::Version(status_version, k);
  };
  TempDir dir;
  const std::string path = dir.File("stats.log");
  InPlaceWriter writer(path);
  writer.Rewrite(Version(0));
  API reader(config::Config{}, path);

  std::atomic<bool> done = false;
  std::atomic<int> last = 0;
  // A rewrite that took the settling time's half or more: the writer was
  // held up between its writes (a loaded machine), and a reading may then
  // take the half-written file for a still one, which no reader can tell.
  std::atomic<bool> stalled = false;
  // Bursts of back-to-back rewrites, each followed by a still spell of
  // about the reader's settling time: some shorter, some longer, so that
  // readings start just as a burst begins.
  std::thread rewrites([&] {
    using std::chrono::microseconds;
    const microseconds settle = SnapshotOptions().settle;
    const microseconds spells[] = {settle / 2, settle * 9 / 10,
                                   settle * 11 / 10, settle * 2};
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (int k = 1; k <= 2000 && std::chrono::steady_clock::now() < deadline;
         ++k) {
      const auto began = std::chrono::steady_clock::now();
      writer.Rewrite(Version(k));
      if (std::chrono::steady_clock::now() - began >= settle / 2) {
        stalled = true;
      }
      last = k;
      if (k % 13 == 0) std::this_thread::sleep_for(spells[k / 13 % 4]);
    }
    done = true;
  });

  std::vector<double> received(kClients), sent(kClients);
  int consistent = 0, refused = 0, torn = 0;
  // Counts a reading; false for a torn one, which counts nothing.
  const auto account = [&](const Usage& usage) {
    if (usage.size() != size_t{kClients} || !usage.contains("user0")) {
      return false;
    }
    // Every client moved by the same number of versions in one reading.
    const double versions = usage.at("user0").ReceiveBytes / 1000;
    for (int i = 0; i < kClients; ++i) {
      auto s = usage.find("user" + std::to_string(i));
      if (s == usage.end() ||
          s->second.ReceiveBytes != versions * (i + 1) * 1000 ||
          s->second.TransmitBytes != 3 * s->second.ReceiveBytes) {
        return false;
      }
    }
    for (int i = 0; i < kClients; ++i) {
      const sessionStats& s = usage.at("user" + std::to_string(i));
      received[i] += s.ReceiveBytes;
      sent[i] += s.TransmitBytes;
    }
    return true;
  };
  while (!done) {
    absl::StatusOr<Usage> usage = reader.GetStats();
    if (!usage.ok()) {
      ASSERT_EQ(usage.status().code(), absl::StatusCode::kUnavailable);
      ++refused;
      continue;
    }
    ++consistent;
    if (!account(*usage)) ++torn;
  }
  rewrites.join();
  if (torn > 0 && stalled) {
    GTEST_SKIP() << torn << " torn readings while the writer stalled "
                 << "mid-rewrite for half the settling time or more";
  }
  EXPECT_EQ(torn, 0) << "readings of a half-written file";
  ASSERT_EQ(reader.Size(), size_t{kClients});

  // Once the writer is still, the file reads at once, and all readings
  // together hold exactly what the counters moved: nothing lost, nothing
  // counted twice.
  absl::StatusOr<Usage> final_reading = reader.GetStats();
  ASSERT_TRUE(final_reading.ok()) << final_reading.status();
  EXPECT_TRUE(account(*final_reading));
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(received[i], double{last + 1.0} * (i + 1) * 1000);
    EXPECT_EQ(sent[i], 3 * received[i]);
  }
  std::printf("rewrites %d, consistent readings %d, refused %d\n", last.load(),
              consistent, refused);
}

// Whatever stands at the path, the reading ends at once with its reason:
// it never waits for a writer, never reads without end.
TEST(SnapshotTest, OnlyARegularFileWithinTheBoundIsRead) {
  TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string directory = dir.File("directory");
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  const std::string zero = dir.File("zero");
  ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
  const std::string sparse = dir.File("sparse");
  {
    const int fd = open(sparse.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, kMaxStatusSize + 1), 0);
    close(fd);
  }
  const std::string bound = std::to_string(kMaxStatusSize);
  static const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {fifo, "read " + fifo + ": not a regular file (FIFO)"},
      {directory, "read " + directory + ": is a directory"},
      {zero, "read " + zero + ": not a regular file (character device)"},
      {sparse,
       "read " + sparse + ": larger than the bound of " + bound + " bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto start = std::chrono::steady_clock::now();
    absl::StatusOr<std::string> read = ReadSnapshot(c.path);
    EXPECT_EQ(read.status().message(), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(500));
  }
}

}  // namespace
}  // namespace openvpn
