/*
 * Feeds serialized stats answers to `ParseUserTraffic`, which reads them from a stream and sums
 * the counters per account hash into a map. Valid answers are built with the generated protobuf
 * classes, and damaged ones are made by cutting or extending their bytes. Every input goes through
 * `Parse`, which also chooses how finely the stream is split. For malformed lengths and tags
 * protobuf's own parser serves as the reference, so both must agree on what is valid.
 */
#include "api/core/xray/traffic.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "absl/strings/ascii.h"
#include "app/stats/command/command.pb.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"
#include "rpc/varint.h"

namespace xray {
namespace {

using rpc::testing::Varint;

namespace stats = app::stats::command;

const std::string kHashA = "0123456789abcdef0123456789abcdef";
const std::string kHashB = "fedcba9876543210fedcba9876543210";

void Put(stats::QueryStatsResponse& response, const std::string& name,
         int64_t value) {
  stats::Stat* stat = response.add_stat();
  stat->set_name(name);
  stat->set_value(value);
}

// `block` is the most bytes the stream hands out at a time; -1 gives the whole input in one
// buffer. `traffic` holds the totals to start from and is taken by value, so on an error the
// partly filled map is dropped and only the status returned.
absl::StatusOr<::core::Traffic> Parse(const std::string& wire, int block,
                                      ::core::Traffic traffic = {}) {
  google::protobuf::io::ArrayInputStream input(
      wire.data(), static_cast<int>(wire.size()), block);
  absl::Status status = ParseUserTraffic(&input, &traffic);
  if (!status.ok()) return status;
  return traffic;
}

TEST(TrafficTest, SumsEachUsersCountersAndIgnoresTheOthers) {
  stats::QueryStatsResponse response;
  Put(response, "user>>>" + kHashA + ">>>traffic>>>uplink", 100);
  Put(response, "user>>>" + kHashA + ">>>traffic>>>downlink", 250);
  Put(response, "user>>>" + kHashB + ">>>traffic>>>downlink", 7);
  Put(response, "user>>>" + kHashB + ">>>traffic>>>uplink",
      INT64_MAX);  // saturates
  Put(response, "inbound>>>api>>>traffic>>>uplink", 1000);
  Put(response, "user>>>" + kHashB + ">>>online", 1);
  Put(response, "user>>>>>>traffic>>>uplink", 5);  // no hash
  // Users an operator added to the core: no account hash, not the agent's.
  Put(response, "user>>>ops@example.com>>>traffic>>>uplink", 11);
  // 33 characters, one too many for a hash. Had this counter been taken by its first 32
  // characters, the total below would be 363 and not 350.
  Put(response, "user>>>" + kHashA + "x>>>traffic>>>uplink", 13);
  // Hashes are matched in lower case only; folding the case would add 17 to the first user.
  Put(response, "user>>>" + absl::AsciiStrToUpper(kHashA) +
                    ">>>traffic>>>uplink", 17);
  const std::string wire = response.SerializeAsString();
  // Blocks of 1 and 5 bytes split names, lengths and values across buffers, which must not change
  // the result.
  for (int block : {1, 5, -1}) {
    absl::StatusOr<::core::Traffic> traffic = Parse(wire, block);
    ASSERT_TRUE(traffic.ok()) << traffic.status();
    // The first user has 100 + 250 = 350. The second has 7 plus INT64_MAX, which stays at the
    // maximum and does not wrap to a negative total.
    const ::core::Traffic want = {{::core::KeyOf(kHashA), 350},
                                  {::core::KeyOf(kHashB), INT64_MAX}};
    EXPECT_EQ(*traffic, want) << block;
  }
  // An empty message is valid protobuf and simply holds no counters.
  EXPECT_TRUE(Parse("", -1)->empty());
  // A piece's answer adds to what earlier pieces read.
  absl::StatusOr<::core::Traffic> added =
      Parse(wire, -1, {{::core::KeyOf(kHashA), 1}, {::core::KeyOf("other"), 2}});
  ASSERT_TRUE(added.ok());
  // 350 from the answer on top of the 1 already there. The other key is not in the answer and
  // keeps its value.
  EXPECT_EQ(added->at(::core::KeyOf(kHashA)), 351);
  EXPECT_EQ(added->at(::core::KeyOf("other")), 2);
}

TEST(TrafficTest, RefusesWhatProtobufRefuses) {
  stats::QueryStatsResponse response;
  Put(response, "user>>>" + kHashA + ">>>traffic>>>uplink", 100);
  const std::string wire = response.SerializeAsString();
  stats::QueryStatsResponse bad;
  // The byte 0xff cannot occur in UTF-8, and protobuf refuses a proto3 string field that is not
  // valid UTF-8.
  Put(bad, "user>>>\xff>>>traffic>>>uplink", 1);
  // Cut at the end of the counter's name, a field's end inside the counter.
  const std::string name_cut = wire.substr(0, wire.find("uplink") + 6);
  // Besides the name cut there are an answer one byte short, a name with bad UTF-8 and a lone zero
  // byte, which is a tag with field number 0. That last string needs its explicit length, or it
  // would be empty.
  for (const std::string& bytes :
       {wire.substr(0, wire.size() - 1), name_cut, bad.SerializeAsString(),
        std::string("\x00", 1)}) {
    EXPECT_FALSE(Parse(bytes, -1).ok());
  }
}

// Tags and lengths as protobuf's own parser reads them: at most five bytes,
// a length at most 2^31-1 and within the input. Read as 32 bits, or as a
// negative limit (no limit), the lengths below made the rest of the answer
// one counter, or a truncated one exactly the next counter.
TEST(TrafficTest, RefusesTheTagsAndLengthsProtobufRefuses) {
  stats::QueryStatsResponse response;
  Put(response, "user>>>" + kHashA + ">>>traffic>>>uplink", 100);
  // A complete, valid answer put in front of the bad bytes: one good counter already read must not
  // turn the whole into a success.
  const std::string first = response.SerializeAsString();
  // The counter's body without tag and length, so each case can write its own; "\x0a" is the tag
  // of field 1 with a length.
  const std::string one = response.stat(0).SerializeAsString();
  const uint64_t n = one.size();
  // The body is n = 62 bytes long. A length of 2^32 + 62 read as 32 bits would be 62 again and fit
  // the counter exactly, so it must be refused by its full value. Padding is allowed up to five
  // bytes: 62 written in five is valid, in six it is not. "\x1b" and "\x1c" open and close a
  // group, which puts the oversized field inside a part that is skipped.
  static const struct {
    const char* name;
    std::string bytes;
    bool valid;
  } cases[] = {
      {"a length of 2^31", first + "\x0a" + Varint(1u << 31) + one, false},
      {"a length of 2^32-1", first + "\x0a" + Varint(UINT32_MAX) + one, false},
      {"a length of 2^31-1", first + "\x0a" + Varint(INT_MAX) + one, false},
      {"a length of 2^32+n", "\x0a" + Varint((uint64_t{1} << 32) + n) + one,
       false},
      {"a length of 2^64-1", "\x0a" + Varint(UINT64_MAX) + one, false},
      {"a length in six bytes", "\x0a" + Varint(n, 6) + one, false},
      {"a length in five bytes", "\x0a" + Varint(n, 5) + one, true},
      {"a tag in six bytes", Varint(0x0a, 6) + Varint(n) + one, false},
      {"an unknown field of 2^32+1 bytes",
       first + "\x12" + Varint((uint64_t{1} << 32) + 1) + "x", false},
      {"an unknown field of 2^32+1 bytes in a group",
       first + "\x1b\x12" + Varint((uint64_t{1} << 32) + 1) + "x\x1c", false},
      {"field number 0", first + std::string("\x02\x01x", 3), false},
  };
  for (const auto& c : cases) {
    stats::QueryStatsResponse reference;
    // Confirms the table against protobuf first, so a wrong `valid` stops the test before our
    // parser is judged by it.
    ASSERT_EQ(reference.ParseFromString(c.bytes), c.valid) << c.name;
    absl::StatusOr<::core::Traffic> traffic = Parse(c.bytes, -1);
    EXPECT_EQ(traffic.ok(), c.valid) << c.name;
    if (traffic.ok() && c.valid) {
      const ::core::Traffic want = {{::core::KeyOf(kHashA), 100}};
      EXPECT_EQ(*traffic, want) << c.name;
    }
  }
}

}  // namespace
}  // namespace xray
