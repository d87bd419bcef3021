// The account-list reader against protobuf's own parser: it accepts an
// answer exactly when protobuf parses it as an Accounts message, and then
// holds every account as protobuf read it, field for field and in order.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "cache/client/account_list.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"
#include "google/protobuf/stubs/logging.h"
#include "google/protobuf/util/message_differencer.h"
#include "service.pb.h"

namespace {

[[noreturn]] void Fail(const char* what, size_t i) {
  std::fprintf(stderr, "%s (account %zu)\n", what, i);
  std::abort();
}

void ExpectSame(const client::AccountList& list, size_t i,
                proto::Account want) {
  want.DiscardUnknownFields();  // the list keeps the known fields alone
  if (list.hash(i) != want.hash()) Fail("hash differs", i);
  if (list.uuid(i) != want.uuid()) Fail("uuid differs", i);
  if (list.password(i) != want.password()) Fail("password differs", i);
  if (list.port(i) != want.port()) Fail("port differs", i);
  if (list.state(i) != want.state()) Fail("state differs", i);
  if (list.is_booster(i) != want.is_booster()) Fail("booster differs", i);
  if (!google::protobuf::util::MessageDifferencer::Equals(list.Account(i),
                                                          want)) {
    Fail("account differs", i);
  }
}

}  // namespace

// protobuf logs every text it refuses as not UTF-8: quiet, the fuzzer runs
// many times faster.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

// The first byte picks how the answer comes in: in blocks of 1 to 15 bytes
// (gRPC's slices split it anywhere), or whole; the rest is the answer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int block = data[0] % 16 == 0 ? -1 : data[0] % 16;
  ++data;
  --size;
  google::protobuf::io::ArrayInputStream input(data, static_cast<int>(size),
                                               block);
  client::AccountList list;
  const bool ours = client::ParseAccounts(&input, &list).ok();
  proto::Accounts reference;
  const bool theirs = reference.ParseFromArray(data, static_cast<int>(size));
  if (ours != theirs) {
    std::fprintf(stderr, "ParseAccounts %s, protobuf %s\n",
                 ours ? "accepts" : "refuses", theirs ? "parses" : "refuses");
    std::abort();
  }
  if (!ours) return 0;
  if (list.size() != static_cast<size_t>(reference.accounts_size())) {
    Fail("a different number of accounts", list.size());
  }
  for (size_t i = 0; i < list.size(); ++i) {
    ExpectSame(list, i, reference.accounts(static_cast<int>(i)));
  }
  return 0;
}
