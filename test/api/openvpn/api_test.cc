/*
 * Writes status files to a temporary path and checks what each GetStats returns and which sessions
 * the store keeps. A session is a name plus its connection time; the file gives its running
 * totals, and a reading yields the change since the previous one, summed per name. Sessions that
 * are no longer listed are forgotten. A result thus depends on the readings before it, so table
 * cases each start with a new reader. Rows are written as received, sent, but expected values read
 * sent, received.
 */
#include "api/openvpn/api.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "api/openvpn/status_file.h"
#include "gtest/gtest.h"

namespace openvpn {

// Declared in openvpn rather than in the unnamed namespace, because argument-dependent lookup must
// find it when gtest and the containers compare values.
bool operator==(const sessionStats& a, const sessionStats& b) {
  return a.TransmitBytes == b.TransmitBytes && a.ReceiveBytes == b.ReceiveBytes;
}
// gtest finds this by argument-dependent lookup and prints both counters in a failure message,
// where it would otherwise dump raw bytes.
void PrintTo(const sessionStats& s, std::ostream* out) {
  *out << "{sent " << s.TransmitBytes << ", received " << s.ReceiveBytes << "}";
}

namespace {

using testing::Client;
using testing::StatusFile;
using testing::TempDir;
using testing::WriteFile;

// Two connection times, so that one name can have two distinct sessions.
constexpr char kT1[] = "2026-12-16 21:15:36";
constexpr char kT2[] = "2026-12-16 22:00:00";

// What a real OpenVPN 2.6 server wrote with status-version 1.
constexpr char kServerFile[] =
    "OpenVPN CLIENT LIST\n"
    "Updated,2026-12-16 21:15:38\n"
    "Common Name,Real Address,Bytes Received,Bytes Sent,Connected Since\n"
    "bob,10.213.2.2:34099,127910,532836,2026-12-16 21:15:36\n"
    "alice,10.213.1.2:43492,323736,119614,2026-12-16 21:15:36\n"
    "ROUTING TABLE\n"
    "Virtual Address,Common Name,Real Address,Last Ref\n"
    "10.214.0.3,bob,10.213.2.2:34099,2026-12-16 21:15:37\n"
    "10.214.0.2,alice,10.213.1.2:43492,2026-12-16 21:15:37\n"
    "GLOBAL STATS\n"
    "Max bcast/mcast queue length,0\n"
    "END\n";

// Gives each test its own directory and reader. The member order matters: path_ is built from
// dir_, and reader_ from path_.
class ReaderTest : public ::testing::Test {
 protected:
  // Writes `text` to the status file and reads it; fails on an error.
  Usage Read(const std::string& text) {
    WriteFile(path_, text);
    absl::StatusOr<Usage> usage = reader_.GetStats();
    EXPECT_TRUE(usage.ok()) << usage.status();
    // Dereferencing a failed StatusOr would end the process. An empty Usage lets the test go on
    // with the failure already recorded.
    return usage.ok() ? *usage : Usage{};
  }

  TempDir dir_;
  std::string path_ = dir_.File("stats.log");
  API reader_{config::Config{}, path_};
};

TEST_F(ReaderTest, ReadsTheServersFileAndThenOnlyWhatMoved) {
  // A session seen for the first time counts whole, and sent comes first although the file lists
  // received first.
  EXPECT_EQ(Read(kServerFile),
            (Usage{{"bob", {532836, 127910}}, {"alice", {119614, 323736}}}));
  // A listed client that did not move stays in the result with zeros; it is not left out.
  EXPECT_EQ(Read(kServerFile), (Usage{{"bob", {0, 0}}, {"alice", {0, 0}}}));
  EXPECT_EQ(reader_.Size(), 2u);
  // The store holds the totals last read, not the differences, since the next reading is measured
  // against them.
  EXPECT_EQ(reader_.Get("bob", ParseConnectedSince(kT1)),
            (sessionStats{532836, 127910}));
}

TEST_F(ReaderTest, SuccessiveReadings) {
  struct Step {
    std::vector<Client> clients;
    Usage want;
    size_t sessions;  // held by the store afterwards
  };
  // Each step is one reading by the same reader. In the two-session case the second reading gives
  // bob (300 - 200) + (22 - 20) = 102 sent and (150 - 100) + (11 - 10) = 51 received; eve is gone,
  // which leaves 2 sessions. When both counters fall, from 3000 and 1000 to 700 and 400, the new
  // totals count whole. When only received falls, from 1000 to 990, the difference of -10 is kept.
  static const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"grow",
       {{{{"bob", 1000, 3000, kT1}}, {{"bob", {3000, 1000}}}, 1},
        {{{"bob", 1500, 3500, kT1}}, {{"bob", {500, 500}}}, 1}}},
      {"both counters lower: a restarted count",
       {{{{"bob", 1000, 3000, kT1}}, {{"bob", {3000, 1000}}}, 1},
        {{{"bob", 400, 700, kT1}}, {{"bob", {700, 400}}}, 1}}},
      {"one member lower, the sum higher: kept as is",
       {{{{"bob", 1000, 3000, kT1}}, {{"bob", {3000, 1000}}}, 1},
        {{{"bob", 990, 3100, kT1}}, {{"bob", {100, -10}}}, 1}}},
      {"negative counters on first sight",
       {{{{"bob", -50, 20, kT1}}, {{"bob", {20, -50}}}, 1}}},
      {"two sessions of one name are summed",
       {{{{"bob", 100, 200, kT1}, {"bob", 10, 20, kT2}, {"eve", 1, 2, kT1}},
         {{"bob", {220, 110}}, {"eve", {2, 1}}},
         3},
        {{{"bob", 150, 300, kT1}, {"bob", 11, 22, kT2}},
         {{"bob", {102, 51}}},
         2}}},
      {"a session gone for one reading counts whole again",
       {{{{"bob", 100, 200, kT1}, {"eve", 1, 2, kT1}},
         {{"bob", {200, 100}}, {"eve", {2, 1}}},
         2},
        {{{"eve", 5, 5, kT1}}, {{"eve", {3, 4}}}, 1},
        {{{"bob", 120, 250, kT1}, {"eve", 5, 5, kT1}},
         {{"bob", {250, 120}}, {"eve", {0, 0}}},
         2}}},
      {"a new connection of a name is a new session",
       {{{{"bob", 100, 200, kT1}}, {{"bob", {200, 100}}}, 1},
        {{{"bob", 5, 6, kT2}}, {{"bob", {6, 5}}}, 1}}},
      {"an empty client list forgets every session",
       {{{{"bob", 100, 200, kT1}}, {{"bob", {200, 100}}}, 1},
        {{}, {}, 0},
        {{{"bob", 100, 200, kT1}}, {{"bob", {200, 100}}}, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh reader per case: bob at kT1 is in most of the tables, and a shared store would carry
    // his totals from one case into the next.
    API reader(config::Config{}, path_);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("reading " + std::to_string(i + 1));
      WriteFile(path_, StatusFile(c.steps[i].clients));
      absl::StatusOr<Usage> usage = reader.GetStats();
      ASSERT_TRUE(usage.ok()) << usage.status();
      EXPECT_EQ(*usage, c.steps[i].want);
      EXPECT_EQ(reader.Size(), c.steps[i].sessions);
    }
  }
}

TEST_F(ReaderTest, ALaterRowOfASessionIsMeasuredAgainstTheEarlierOne) {
  // The result is the second row's difference alone: 400 - 100 = 300 sent and 300 - 100 = 200
  // received. The first row's own 100 and 100 are not added, unlike the rows of two different
  // sessions, which are summed.
  EXPECT_EQ(Read(StatusFile({{"bob", 100, 100, kT1}, {"bob", 300, 400, kT1}})),
            (Usage{{"bob", {300, 200}}}));
  EXPECT_EQ(reader_.Get("bob", ParseConnectedSince(kT1)),
            (sessionStats{400, 300}));
  EXPECT_EQ(reader_.Size(), 1u);
}

TEST_F(ReaderTest, WithoutAClientListTheStoreEmpties) {
  Read(StatusFile({{"bob", 100, 200, kT1}}));
  // The row under ROUTING TABLE has the shape of a client row, but no Common Name header came
  // before it, so it is not counted. The reading still succeeds and bob, no longer listed, is
  // forgotten.
  EXPECT_EQ(Read("OpenVPN CLIENT LIST\nUpdated,2026-12-16 21:15:38\n"
                 "ROUTING TABLE\nbob,10.213.2.2:34099,1,2," +
                 std::string(kT1) + "\nEND\n"),
            Usage{});
  EXPECT_EQ(reader_.Size(), 0u);
  // An empty file is a valid reading without clients, not an error.
  EXPECT_EQ(Read(""), Usage{});
}

TEST_F(ReaderTest, ClientListBoundaries) {
  // A row needs five fields, but the fifth may be empty or unreadable: "bob,a,1,2" is skipped
  // while "sam,a,5,6," counts. The header opens the list with ",x", a carriage return or nothing
  // after it, and "ROUTING TABLE\r" still closes it, so eve is absent from the last case. A
  // received count of 99999999999999999999 is held at the int64 maximum, compared here as a
  // floating-point number.
  static const struct {
    const char* name;
    std::string text;
    Usage want;
  } cases[] = {
      {"no routing table: the rows up to the end count, the last unended",
       "Common Name,x\nbob,a,1,2,2026-12-16 21:15:36\neve,a,3,4,2026",
       {{"bob", {2, 1}}, {"eve", {4, 3}}}},
      {"a later header opens another list",
       "Common Name\nbob,a,1,2,t\nROUTING TABLE\nsam,a,9,9,t\n"
       "Common Name\neve,a,3,4,t\nROUTING TABLE\n",
       {{"bob", {2, 1}}, {"eve", {4, 3}}}},
      {"short rows and empty lines are skipped, extra fields ignored",
       "Common Name\n\nbob,a,1,2\n,\neve,a,3,4,t,extra,fields\nsam,a,5,6,\n",
       {{"eve", {4, 3}}, {"sam", {6, 5}}}},
      {"counters that are no number count 0; huge ones saturate",
       "Common Name\nbob,a,12abc,,t\neve,a,99999999999999999999,+7,t\n",
       {{"bob", {0, 0}}, {"eve", {7, 9223372036854775807.0}}}},
      {"carriage returns stay in the fields",
       "Common Name\r\nbob,a,1,2,2026-12-16 21:15:36\r\nROUTING TABLE\r\n"
       "eve,a,1,2,t\r\n",
       {{"bob", {2, 1}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    API reader(config::Config{}, path_);
    WriteFile(path_, c.text);
    absl::StatusOr<Usage> usage = reader.GetStats();
    ASSERT_TRUE(usage.ok()) << usage.status();
    EXPECT_EQ(*usage, c.want);
  }
}

TEST_F(ReaderTest, AnUnreadableSinceKeysTheSessionAtYearOne) {
  // The added carriage return makes the time unreadable, so the session is filed under
  // kUnreadableSince instead of kT1. The later row with "garbage" gets the same key and is
  // measured against this one: 20 - 2 = 18 sent and 10 - 1 = 9 received.
  Read(StatusFile({{"bob", 1, 2, std::string(kT1) + "\r"}}));
  EXPECT_EQ(reader_.Get("bob", kUnreadableSince), (sessionStats{2, 1}));
  EXPECT_EQ(reader_.Get("bob", ParseConnectedSince(kT1)), sessionStats{});
  // Every such row is the same session.
  EXPECT_EQ(Read(StatusFile({{"bob", 10, 20, "garbage"}})),
            (Usage{{"bob", {18, 9}}}));
}

TEST_F(ReaderTest, ALineOfManyMegabytesIsRead) {
  // A 3 MiB name and a 5 MiB extra field: a reader with a fixed line buffer would cut or split
  // these rows. The name must come back whole as a key, while the padding is a sixth field and is
  // ignored.
  const std::string name(3 << 20, 'n');
  const std::string padding(5 << 20, 'p');
  EXPECT_EQ(
      Read("Common Name\nbob,a,1,2,t," + padding + "\n" + name + ",a,3,4,t\n"),
      (Usage{{"bob", {2, 1}}, {name, {4, 3}}}));
}

TEST_F(ReaderTest, AFailedReadingLeavesTheStoreAsItWas) {
  Read(StatusFile({{"bob", 100, 200, kT1}}));
  // Run after each failure. It checks the totals as well as the size, since a failed reading that
  // reset bob to zero would still leave one session.
  const auto kept = [&] {
    EXPECT_EQ(reader_.Size(), 1u);
    EXPECT_EQ(reader_.Get("bob", ParseConnectedSince(kT1)),
              (sessionStats{200, 100}));
  };

  // Removing the file also frees the name for the mkdir below, which would fail if the path
  // existed.
  std::filesystem::remove(path_);
  absl::StatusOr<Usage> missing = reader_.GetStats();
  EXPECT_EQ(missing.status().message(),
            "open " + path_ + ": no such file or directory");
  kept();

  ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
  // Unlike the missing file, a directory is reported as a failure to read, not to open, and the
  // message says so.
  absl::StatusOr<Usage> directory = reader_.GetStats();
  EXPECT_EQ(directory.status().message(), "read " + path_ + ": is a directory");
  kept();
}

TEST_F(ReaderTest, StoreOperations) {
  const Instant t1 = ParseConnectedSince(kT1);
  const Instant t2 = ParseConnectedSince(kT2);
  EXPECT_EQ(reader_.Get("bob", t1), sessionStats{});
  reader_.Set("bob", t1, {1, 2});
  reader_.Set("bob", t2, {3, 4});
  // A second Set for the same name and time replaces the totals; it neither adds to them nor
  // creates another session.
  reader_.Set("bob", t1, {5, 6});
  EXPECT_EQ(reader_.Get("bob", t1), (sessionStats{5, 6}));
  EXPECT_EQ(reader_.Get("bob", t2), (sessionStats{3, 4}));
  EXPECT_EQ(reader_.Get("eve", t1), sessionStats{});
  reader_.Del("bob", t1);
  // Deleting a session that was never stored is allowed and leaves the others alone, as the size
  // of 1 below shows.
  reader_.Del("eve", t1);
  EXPECT_EQ(reader_.Get("bob", t1), sessionStats{});
  EXPECT_EQ(reader_.Size(), 1u);
  reader_.Del("bob", t2);
  EXPECT_EQ(reader_.Size(), 0u);

  // The lock is the store's: held here, no other thread can take it.
  reader_.Lock();
  // Starts as true, so that false can only come from a TryLock that ran and was refused.
  bool taken = true;
  // The attempt is made on another thread because a standard mutex leaves try_lock by its own
  // holder undefined. The join comes before taken is read, so there is no race on it.
  std::thread([&] { taken = reader_.TryLock(); }).join();
  EXPECT_FALSE(taken);
  reader_.Unlock();
  // A successful TryLock takes the lock, so it needs an Unlock of its own.
  ASSERT_TRUE(reader_.TryLock());
  reader_.Unlock();
}

// A login being refused stays listed for a few seconds under OpenVPN's name
// for an unauthenticated client: its bytes are nobody's.
TEST_F(ReaderTest, UnauthenticatedClientsAreNotMeasured) {
  // The tagged format is written once with commas and once with tabs; the UNDEF row must be
  // skipped in both.
  for (char separator : {',', '\t'}) {
    API reader(config::Config{}, path_);
    WriteFile(path_, testing::TaggedStatusFile(
                         separator, {{"UNDEF", 5000, 7000, kT1, "1797482108"},
                                     {"bob", 100, 200, kT1, "1797482108"}}));
    absl::StatusOr<Usage> usage = reader.GetStats();
    ASSERT_TRUE(usage.ok()) << usage.status();
    EXPECT_EQ(*usage, (Usage{{"bob", {200, 100}}}));
    // The skipped client gets no stored session either, so only bob is held.
    EXPECT_EQ(reader.Size(), 1u);
    // Counts the skipped client, not its 12000 bytes.
    EXPECT_EQ(reader.Unauthenticated(), 1u);
  }
}

TEST_F(ReaderTest, ReadsVersionsTwoAndThreeKeyedByTheUnixTime) {
  for (char separator : {',', '\t'}) {
    SCOPED_TRACE(separator == ',' ? "version 2" : "version 3");
    API reader(config::Config{}, path_);
    // Reads through the reader of this round, so that the three readings below build on one
    // another.
    const auto read = [&](const std::vector<Client>& c) {
      WriteFile(path_, testing::TaggedStatusFile(separator, c));
      absl::StatusOr<Usage> usage = reader.GetStats();
      EXPECT_TRUE(usage.ok()) << usage.status();
      return usage.ok() ? *usage : Usage{};
    };
    EXPECT_EQ(read({{"bob", 100, 200, kT1, "1797482108"}}),
              (Usage{{"bob", {200, 100}}}));
    // The key is the Unix time, not the text time, which stays kT1 in all the rows here. If kT1
    // were the key, the last reading would give bob 900 - 260 = 640 sent instead of 900.
    EXPECT_EQ(reader.Get("bob", *ParseUnixTime("1797482108")),
              (sessionStats{200, 100}));
    // Same connection, grown: only what moved.
    EXPECT_EQ(read({{"bob", 150, 260, kT1, "1797482108"}}),
              (Usage{{"bob", {60, 50}}}));
    // The server restarted and bob reconnected within the same second of
    // local time: the client ID starts at 0 again, but the Unix time
    // differs, so it is a new session.
    EXPECT_EQ(read({{"bob", 500, 900, kT1, "1797482999"},
                    {"eve", 1, 2, kT1, "1797482999"}}),
              (Usage{{"bob", {900, 500}}, {"eve", {2, 1}}}));
    // The new bob and eve. The earlier bob session, no longer listed, has been dropped.
    EXPECT_EQ(reader.Size(), 2u);
  }
}

TEST_F(ReaderTest, ReadsTheServersSamplesOfEveryVersion) {
  static const struct {
    int version;
    Usage want;
  } cases[] = {
      {1, {{"bob", {532836, 127910}}, {"alice", {119614, 323736}}}},
      {2, {{"alice", {118242, 322136}}, {"bob", {533551, 127059}}}},
      {3, {{"alice", {119913, 323199}}, {"bob", {534462, 123335}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    API reader(config::Config{}, path_);
    // The build supplies the samples' directory through this macro. The text is copied to path_,
    // where the reader looks.
    std::ifstream in(std::string(TARN_OPENVPN_TESTDATA) + "/status-version-" +
                     std::to_string(c.version) + ".log");
    WriteFile(path_, std::string(std::istreambuf_iterator<char>(in), {}));
    // The same file is read twice: first every total counts whole, then both names are listed with
    // zeros because nothing moved.
    for (const Usage& want : {c.want, Usage{{"alice", {}}, {"bob", {}}}}) {
      absl::StatusOr<Usage> usage = reader.GetStats();
      ASSERT_TRUE(usage.ok()) << usage.status();
      EXPECT_EQ(*usage, want);
    }
  }
}

TEST_F(ReaderTest, AFileInNoKnownFormatIsAnErrorAndChangesNothing) {
  Read(StatusFile({{"bob", 100, 200, kT1}}));
  WriteFile(path_, "<html>502 Bad Gateway</html>\n");
  absl::StatusOr<Usage> junk = reader_.GetStats();
  EXPECT_EQ(junk.status().message(), "status file in no known format");
  EXPECT_EQ(reader_.Get("bob", ParseConnectedSince(kT1)),
            (sessionStats{200, 100}));
  // Measured against the reading before the junk: 300 - 200 = 100 sent and 150 - 100 = 50
  // received. Had the failure emptied the store, bob would count whole again.
  EXPECT_EQ(Read(StatusFile({{"bob", 150, 300, kT1}})),
            (Usage{{"bob", {100, 50}}}));
}

// The readings a reader hands out, put into a new reader, make it go on
// where the first left off: a session still listed counts only what moved.
TEST_F(ReaderTest, RestoredReadingsCarryOnWhereTheyLeftOff) {
  Read(StatusFile({{"bob", 100, 200, kT1}, {"eve", 1, 2, kT2}}));
  const std::vector<SessionReading> readings = reader_.Readings();
  ASSERT_EQ(readings.size(), 2u);
  API restarted(config::Config{}, path_);
  // Must come before the first GetStats. With the readings restored, bob yields 260 - 200 = 60
  // sent and 150 - 100 = 50 received; without them his traffic would be counted a second time.
  restarted.Restore(readings);
  EXPECT_EQ(restarted.Size(), 2u);
  WriteFile(path_, StatusFile({{"bob", 150, 260, kT1}, {"sam", 5, 6, kT1}}));
  absl::StatusOr<Usage> usage = restarted.GetStats();
  ASSERT_TRUE(usage.ok()) << usage.status();
  // eve is gone and forgotten; sam is new and counts whole.
  EXPECT_EQ(*usage, (Usage{{"bob", {60, 50}}, {"sam", {6, 5}}}));
  EXPECT_EQ(restarted.Size(), 2u);
}

TEST(NewTest, ReadsThePathItIsGiven) {
  TempDir dir;
  const std::string path = dir.File("status");
  WriteFile(path, StatusFile({{"bob", 1, 2}}));
  std::unique_ptr<API> reader = New(config::Config{}, path);
  absl::StatusOr<Usage> usage = reader->GetStats();
  ASSERT_TRUE(usage.ok()) << usage.status();
  EXPECT_EQ(*usage, (Usage{{"bob", {2, 1}}}));
}

TEST(NewTest, AnEmptyPathIsOff) {
  std::unique_ptr<API> reader = New(config::Config{}, "");
  // With no path, each reading succeeds with an empty result, so a caller needs no special case
  // for a reader that is off.
  for (int i = 0; i < 2; ++i) {
    absl::StatusOr<Usage> usage = reader->GetStats();
    ASSERT_TRUE(usage.ok()) << usage.status();
    EXPECT_TRUE(usage->empty());
  }
  EXPECT_EQ(reader->Size(), 0u);
}

}  // namespace
}  // namespace openvpn
