// Byte-level checks of the cache service messages: what the service sees
// must not depend on proto3 defaults.
#include <string>

#include "gtest/gtest.h"
#include "service.pb.h"

namespace {

std::string Bytes(std::initializer_list<unsigned char> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(WireTest, SetUsageRequestEncoding) {
  proto::SetUsageRequest core_user;
  core_user.set_hash("ab");
  core_user.set_username("");
  proto::SetUsageRequest vpn_user;
  vpn_user.set_hash("");
  vpn_user.set_username("bob");
  proto::SetUsageRequest unset_name;
  unset_name.set_hash("ab");

  static const struct {
    const char* name;
    const proto::SetUsageRequest* request;
    std::string bytes;
  } cases[] = {
      // An empty user name is still present: field 3, length 0.
      {"empty username", &core_user, Bytes({0x0a, 0x02, 'a', 'b', 0x1a, 0x00})},
      // An empty hash writes no field 1.
      {"empty hash", &vpn_user, Bytes({0x1a, 0x03, 'b', 'o', 'b'})},
      {"unset username", &unset_name, Bytes({0x0a, 0x02, 'a', 'b'})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.request->SerializeAsString(), c.bytes) << c.name;
  }

  proto::SetUsageRequest decoded;
  ASSERT_TRUE(decoded.ParseFromString(Bytes({0x1a, 0x00})));
  EXPECT_TRUE(decoded.has_username());
  EXPECT_EQ(decoded.hash(), "");
}

TEST(WireTest, EmptyAccountsIsZeroBytes) {
  proto::Accounts accounts;
  EXPECT_EQ(accounts.SerializeAsString(), "");
  ASSERT_TRUE(accounts.ParseFromString(""));
  EXPECT_EQ(accounts.accounts_size(), 0);
}

TEST(WireTest, EventWithUnusedFieldTwoDecodes) {
  // id "x", field 2 as a string "zz" and as a varint 7, type "activate".
  std::string bytes =
      Bytes({0x0a, 0x01, 'x', 0x12, 0x02, 'z', 'z', 0x10, 0x07, 0x1a, 0x08});
  bytes += "activate";
  proto::Event event;
  ASSERT_TRUE(event.ParseFromString(bytes));
  EXPECT_EQ(event.id(), "x");
  EXPECT_EQ(event.type(), "activate");
}

TEST(WireTest, AccountFieldNumbers) {
  proto::Account account;
  account.set_hash("h");
  account.set_state(true);
  account.set_port(300);
  account.set_uuid("u");
  account.set_password("p");
  account.set_is_booster(true);
  EXPECT_EQ(account.SerializeAsString(),
            Bytes({0x0a, 0x01, 'h', 0x10, 0x01, 0x18, 0xac, 0x02, 0x22, 0x01,
                   'u', 0x2a, 0x01, 'p', 0x30, 0x01}));
  // A port of 0 and false flags are not written.
  proto::Account bare;
  bare.set_hash("h");
  EXPECT_EQ(bare.SerializeAsString(), Bytes({0x0a, 0x01, 'h'}));
}

}  // namespace
