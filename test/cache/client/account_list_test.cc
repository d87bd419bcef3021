#include "cache/client/account_list.h"

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "google/protobuf/io/zero_copy_stream_impl_lite.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"
#include "rpc/varint.h"

namespace client {
namespace {

using rpc::testing::Varint;

using google::protobuf::util::MessageDifferencer;

proto::Account Make(const std::string& hash, const std::string& uuid,
                    const std::string& password, int64_t port, bool state,
                    bool booster) {
  proto::Account account;
  account.set_hash(hash);
  account.set_uuid(uuid);
  account.set_password(password);
  account.set_port(port);
  account.set_state(state);
  account.set_is_booster(booster);
  return account;
}

// Accounts whose fields take every shape a list may hold.
std::vector<proto::Account> Shapes() {
  return {
      Make("0123456789abcdef0123456789abcdef",
           "b831381d-6324-4d53-ad4f-8cda48b30811", "secret", 20001, true, true),
      Make("not a digest", "", "", 0, false, false),
      Make("", "B831381D63244D53AD4F8CDA48B30811", "a password longer than "
           "the short-string buffer, with ünïcödé", -1, true, false),
      Make("ffffffffffffffffffffffffffffffff", "x", "p", INT64_MAX, false,
           true),
      // Nearly the usual form: each is kept as written.
      Make("0123456789ABCDEF0123456789abcdef",
           "B831381D-6324-4D53-AD4F-8CDA48B30811", "", 443, true, true),
      Make("0123456789abcdef0123456789abcdeg",
           "b831381d6-324-4d53-ad4f-8cda48b30811", "p", INT64_MIN, true, true),
      Make("0123456789abcdef0123456789abcdef0",
           "b831381d-6324-4d53-ad4f-8cda48b3081", "p", 1, false, false),
  };
}

std::string Wire(const std::vector<proto::Account>& accounts) {
  proto::Accounts message;
  for (const auto& account : accounts) *message.add_accounts() = account;
  return message.SerializeAsString();
}

// A failed size check returns from this helper only, not from the calling test; it keeps the loop
// from indexing past the end of the list.
void ExpectHolds(const AccountList& list,
                 const std::vector<proto::Account>& accounts) {
  ASSERT_EQ(list.size(), accounts.size());
  for (size_t i = 0; i < accounts.size(); ++i) {
    const proto::Account& want = accounts[i];
    EXPECT_EQ(list.hash(i), want.hash()) << i;
    EXPECT_EQ(list.uuid(i), want.uuid()) << i;
    EXPECT_EQ(list.password(i), want.password()) << i;
    EXPECT_EQ(list.port(i), want.port()) << i;
    EXPECT_EQ(list.state(i), want.state()) << i;
    EXPECT_EQ(list.is_booster(i), want.is_booster()) << i;
    // The account rebuilt as a message must match as a whole, not just through the getters above.
    EXPECT_TRUE(MessageDifferencer::Equals(list.Account(i), want)) << i;
  }
}

TEST(AccountListTest, KeepsEveryFieldOfEveryAccountInOrder) {
  ExpectHolds(AccountList(Shapes()), Shapes());
  EXPECT_TRUE(AccountList().empty());
  // A text longer than a block, between short ones, and a move.
  std::vector<proto::Account> accounts = Shapes();
  // Placed second, so that short texts are stored both before and after the long one.
  accounts.insert(accounts.begin() + 1,
                  Make(std::string(100000, 'h'), "u", "p", 1, true, true));
  AccountList list(accounts);
  // Only `moved` is read from here on: the texts have to stay readable through the new owner.
  AccountList moved = std::move(list);
  ExpectHolds(moved, accounts);
}

TEST(AccountListTest, ParsesTheWireAcrossAnyBlockBoundaries) {
  const std::string wire = Wire(Shapes());
  // A block of 1 byte splits every field; gRPC's slices split anywhere.
  for (int block : {1, 7, 64, -1}) {
    // The last size, -1, hands out the whole array in one piece. The stream is used up by parsing,
    // so each size gets a new one.
    google::protobuf::io::ArrayInputStream input(
        wire.data(), static_cast<int>(wire.size()), block);
    AccountList list;
    ASSERT_TRUE(ParseAccounts(&input, &list).ok()) << block;
    ExpectHolds(list, Shapes());
  }
}

TEST(AccountListTest, SkipsFieldsItDoesNotKnow) {
  proto::Account account = Shapes()[0];
  // Field 9 (varint 5) inside the account, field 2 (bytes "x") beside it.
  std::string inner = account.SerializeAsString() + std::string("\x48\x05", 2);
  // Tag 0x12 is field 2 with a length, and 0x0a is field 1, the account. The account's length is
  // written as one byte, which is a valid varint only below 128, so `inner` has to stay shorter
  // than that.
  std::string wire = std::string("\x12\x01x", 3) + "\x0a" +
                     static_cast<char>(inner.size()) + inner;
  google::protobuf::io::ArrayInputStream input(wire.data(),
                                               static_cast<int>(wire.size()));
  AccountList list;
  ASSERT_TRUE(ParseAccounts(&input, &list).ok());
  ExpectHolds(list, {account});
}

TEST(AccountListTest, RefusesWhatProtobufRefuses) {
  const std::string wire = Wire(Shapes());
  // The bytes 0xff and 0xfe occur in no UTF-8 text.
  const std::string bad_text = Wire({Make("\xff\xfe", "", "", 0, true, true)});
  // In both cuts of the real list the last account's length promises more bytes than are left,
  // even where the cut falls between two fields. 0x80 announces another length byte that never
  // comes, and 0x7f promises 127 bytes where 2 follow. The zero tag needs an explicit size, since
  // its first byte would otherwise end the string.
  static const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"cut inside an account", wire.substr(0, wire.size() - 2)},
      {"cut at a field's end inside an account",
       wire.substr(0, wire.size() - 3)},
      {"cut inside a length", wire.substr(0, 1) + "\x80"},
      {"an account longer than the input", std::string("\x0a\x7f\x0a\x01", 4)},
      {"a text that is not UTF-8", bad_text},
      {"a zero tag", std::string("\x00\x01", 2)},
  };
  for (const auto& c : cases) {
    google::protobuf::io::ArrayInputStream input(
        c.bytes.data(), static_cast<int>(c.bytes.size()));
    AccountList list;
    // Only the status counts; what the list holds after a refusal is left open.
    EXPECT_FALSE(ParseAccounts(&input, &list).ok()) << c.name;
  }
}

// Tags and lengths as protobuf's own parser reads them: at most five bytes,
// a length at most 2^31-1 and within the input. Read as 32 bits, or as a
// negative limit (no limit), the lengths below made the rest of the answer
// one account, or a truncated one exactly the next record's.
TEST(AccountListTest, RefusesTheTagsAndLengthsProtobufRefuses) {
  const std::string first = Wire({Shapes()[1]});
  const std::string one = Shapes()[0].SerializeAsString();
  const uint64_t n = one.size();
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
      {"a tag in five bytes", Varint(0x0a, 5) + Varint(n) + one, true},
      {"an unknown field of 2^32+1 bytes",
       first + "\x12" + Varint((uint64_t{1} << 32) + 1) + "x", false},
      {"an unknown field of 2^31 bytes",
       first + "\x12" + Varint(1u << 31) + "x", false},
      {"an unknown field of 2^32+1 bytes in a group",
       first + "\x1b\x12" + Varint((uint64_t{1} << 32) + 1) + "x\x1c", false},
      {"an unknown field in a group", first + "\x1b\x12\x01x\x1c", true},
      {"field number 0", first + std::string("\x02\x01x", 3), false},
      // protobuf's recursion limit: a record is a level, as a group is.
      {"100 groups in one another",
       first + std::string(100, '\x1b') + std::string(100, '\x1c'), true},
      {"101 groups in one another",
       first + std::string(101, '\x1b') + std::string(101, '\x1c'), false},
      {"99 groups in an account",
       "\x0a" + Varint(198) + std::string(99, '\x3b') + std::string(99, '\x3c'),
       true},
      {"100 groups in an account",
       "\x0a" + Varint(200) + std::string(100, '\x3b') +
           std::string(100, '\x3c'),
       false},
  };
  for (const auto& c : cases) {
    proto::Accounts reference;
    ASSERT_EQ(reference.ParseFromString(c.bytes), c.valid) << c.name;
    google::protobuf::io::ArrayInputStream input(
        c.bytes.data(), static_cast<int>(c.bytes.size()));
    AccountList list;
    const bool ok = ParseAccounts(&input, &list).ok();
    EXPECT_EQ(ok, c.valid) << c.name;
    if (ok && c.valid) {
      reference.DiscardUnknownFields();  // the list keeps known fields alone
      ExpectHolds(list,
                  {reference.accounts().begin(), reference.accounts().end()});
    }
  }
}

// The second bound comes to 10,000 * 52 + 65,536 = 585,536 bytes.
TEST(AccountListTest, TakesLessThanHalfTheMemoryOfTheMessages) {
  std::vector<proto::Account> accounts;
  char hash[33];
  for (int i = 0; i < 10000; ++i) {
    // Padding to 32 lowercase digits gives each account a distinct hash of the usual form; 255
    // becomes thirty zeros and ff.
    std::snprintf(hash, sizeof hash, "%032x", i);
    accounts.push_back(Make(hash, "b831381d-6324-4d53-ad4f-8cda48b30811",
                            "secret", 20000 + i, true, true));
  }
  const std::string wire = Wire(accounts);
  google::protobuf::io::ArrayInputStream input(wire.data(),
                                               static_cast<int>(wire.size()));
  AccountList list;
  ASSERT_TRUE(ParseAccounts(&input, &list).ok());
  ExpectHolds(list, accounts);
  // As messages, at the least: the object, a string object for each of the
  // three texts, and the buffers of the hash and uuid (48 bytes each).
  const size_t as_messages = accounts.size() *
                             (sizeof(proto::Account) + 3 * sizeof(std::string) +
                              2 * 48);
  EXPECT_LT(list.MemoryBytes() * 2, as_messages);
  // A hash and a uuid of the usual form take their 16 bytes each: a record
  // of 44 bytes and its place, for a list of 10,000 in two blocks.
  EXPECT_LE(list.MemoryBytes(), accounts.size() * (44 + 8) + (64 << 10));
}

}  // namespace
}  // namespace client
