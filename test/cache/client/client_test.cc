/*
 * Exercises the cache client over real gRPC connections: first against a generic service that
 * returns fixed bytes, then through the CacheTest fixture against a service whose accounts the
 * test sets and whose reports it reads back. A fixture test usually fills server_, connects
 * client_ to its target, and compares the results with what the server recorded and with the log
 * lines in capture_. Tests that expect an event start the subscriber and wait until the server
 * counts it before they cause the event. The later tests cover a service that is down, a closed
 * client and settings that cannot work.
 */
#include "cache/client/client.h"

#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/generic/async_generic_service.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "gtest/gtest.h"
#include "rpc/varint.h"

namespace client {
namespace {

using rpc::testing::Varint;

using google::protobuf::util::MessageDifferencer;

// A service that answers every call with the same bytes, as they are: one
// whose answers are garbled on the way.
class GarbledService : public grpc::CallbackGenericService {
 public:
  explicit GarbledService(std::string answer) : answer_(std::move(answer)) {}

  grpc::ServerGenericBidiReactor* CreateReactor(
      grpc::GenericCallbackServerContext*) override {
    // Each call gets its own reactor on the heap; nothing here keeps the pointer, because the
    // reactor deletes itself in OnDone.
    return new Reactor(answer_);
  }

 private:
  // One call from start to end: the constructor starts the read, OnReadDone answers and finishes,
  // and OnDone, the last callback gRPC makes, frees the object.
  class Reactor : public grpc::ServerGenericBidiReactor {
   public:
    explicit Reactor(const std::string& answer) {
      grpc::Slice slice(answer);
      // The buffer takes its own reference to the slice's bytes, so the local slice may go. The
      // buffer itself is a member because it must live until the write has ended.
      answer_ = grpc::ByteBuffer(&slice, 1);
      StartRead(&request_);
    }
    void OnReadDone(bool ok) override {
      // Not ok means that no request message came, so the call ends with an error instead of the
      // bytes.
      if (!ok) return Finish(grpc::Status(grpc::StatusCode::INTERNAL, ""));
      // The status is OK even for garbled bytes: the call itself succeeds, and the client can
      // notice the fault only by parsing the answer.
      StartWriteAndFinish(&answer_, grpc::WriteOptions(), grpc::Status::OK);
    }
    void OnDone() override { delete this; }

   private:
    grpc::ByteBuffer request_;
    grpc::ByteBuffer answer_;
  };

  const std::string answer_;
};

// Over the wire, an account list protobuf refuses is a failed fetch, never
// a list of what it happened to hold: with a length of 2^31 the rest of the
// answer was once read as one account and the list counted as good.
TEST(GarbledAnswerTest, AListProtobufRefusesIsAFailedFetch) {
  proto::Accounts two;
  *two.add_accounts() = MakeAccount("aaaa", 1);
  *two.add_accounts() = MakeAccount("bbbb", 2);
  const std::string wire = two.SerializeAsString();
  // The bytes of one account without the tag and length that precede it in a list; the cases put a
  // wrong length before them.
  const std::string one = two.accounts(0).SerializeAsString();
  // Each bad answer starts with two good accounts, so a parser that kept what it had read so far
  // would return a list of 2 instead of failing. Cut to 32 bits, 2^32+n becomes n, exactly the
  // size of the account that follows, and the list would wrongly hold 3.
  static const struct {
    const char* name;
    std::string answer;
    size_t accounts;  // 0: the fetch fails
  } cases[] = {
      {"as sent", wire, 2},
      {"a length of 2^31", wire + "\x0a" + Varint(uint64_t{1} << 31) + one, 0},
      {"a length of 2^32+n",
       wire + "\x0a" + Varint((uint64_t{1} << 32) + one.size()) + one, 0},
      {"a length beyond the answer", wire + "\x0a\x7f" + one, 0},
  };
  LogCapture capture;
  auto log = std::make_shared<logger::Logger>(logger::Config{}, capture.Sink());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the server, and so destroyed after it: the server holds a plain pointer to
    // the service.
    GarbledService service(c.answer);
    // Port 0 in the address lets the system choose a free port; BuildAndStart stores it here, so
    // it is read only after that call.
    int port = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                             &port);
    builder.RegisterCallbackGenericService(&service);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    ASSERT_NE(server, nullptr);
    std::unique_ptr<Client> client =
        New(ConfigFor("127.0.0.1:" + std::to_string(port)), log);
    absl::StatusOr<AccountList> list = client->GetAccounts();
    if (c.accounts == 0) {
      ASSERT_FALSE(list.ok());
      EXPECT_EQ(list.status().code(), absl::StatusCode::kInternal);
      EXPECT_EQ(list.status().message(), "failed to parse the account list");
    } else {
      ASSERT_TRUE(list.ok()) << list.status();
      EXPECT_EQ(list->size(), c.accounts);
    }
    // The client closes first because Shutdown without a deadline waits for the calls still
    // running.
    client->Close().IgnoreError();
    server->Shutdown();
  }
}

TEST_F(CacheTest, UnaryCalls) {
  const proto::Account alice = MakeAccount("aaaa", 20001);
  server_.PutAccount(alice);
  server_.PutAccount(MakeAccount("bbbb"));
  Connect(server_.target());

  absl::StatusOr<proto::Account> found = client_->GetAccount("aaaa");
  ASSERT_TRUE(found.ok()) << found.status();
  EXPECT_TRUE(MessageDifferencer::Equals(*found, alice));

  absl::StatusOr<proto::Account> missing = client_->GetAccount("zzzz");
  EXPECT_EQ(missing.status().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(missing.status().message(), "account not found");

  absl::StatusOr<AccountList> all = client_->GetAccounts();
  ASSERT_TRUE(all.ok()) << all.status();
  ASSERT_EQ(all->size(), 2u);
  // Each account as the service holds it, whatever the order.
  const size_t at = all->hash(0) == alice.hash() ? 0 : 1;
  EXPECT_TRUE(MessageDifferencer::Equals(all->Account(at), alice));

  // A proxy-core user (hash, empty name) and a VPN session (name, no hash).
  ASSERT_TRUE(client_->SetUsage("aaaa", "", 1.5).ok());
  ASSERT_TRUE(client_->SetUsage("", "bob", 2.5).ok());
  std::vector<proto::SetUsageRequest> reports = server_.Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].hash(), "aaaa");
  // The username has presence: an empty name is still sent as a set field, which a check of its
  // value alone would not show.
  EXPECT_TRUE(reports[0].has_username());
  EXPECT_EQ(reports[0].username(), "");
  EXPECT_EQ(reports[0].usage(), 1.5);
  EXPECT_EQ(reports[1].hash(), "");
  EXPECT_EQ(reports[1].username(), "bob");
  EXPECT_EQ(server_.UsageOfUsername("bob"), 2.5);
  // No call logs its own result.
  EXPECT_TRUE(capture_.Lines().empty());
}

TEST_F(CacheTest, QuotaAnswersAndDeactivates) {
  // With a quota of 1 MiB, the first report of 0.6 is allowed, and the second makes 1.2 and is
  // refused.
  server_.PutAccount(MakeAccount("aaaa"), /*quota_mib=*/1.0);
  Connect(server_.target());
  StartSubscriber();
  ASSERT_TRUE(server_.WaitForSubscribers(1, 10s));

  absl::StatusOr<proto::AccountState> first = client_->SetUsage("aaaa", "", .6);
  ASSERT_TRUE(first.ok()) << first.status();
  EXPECT_TRUE(first->allowed());
  absl::StatusOr<proto::AccountState> second =
      client_->SetUsage("aaaa", "", .6);
  ASSERT_TRUE(second.ok()) << second.status();
  EXPECT_FALSE(second->allowed());
  // The event comes over the subscription's own stream, not with the answer to SetUsage, so the
  // test has to wait for it.
  ASSERT_TRUE(events_.WaitFor(1));
  EXPECT_EQ(events_.Calls()[0], "deactivate:aaaa");
}

TEST_F(CacheTest, AccountListAboveFourMebibytes) {
  const int kAccounts = 60000;  // about 6 MiB on the wire
  // 32 hex digits and the terminating zero.
  char hash[33];
  for (int i = 0; i < kAccounts; ++i) {
    std::snprintf(hash, sizeof hash, "%032x", i);
    server_.PutAccount(MakeAccount(hash, i));
  }
  Connect(server_.target());
  absl::StatusOr<AccountList> all = client_->GetAccounts();
  ASSERT_TRUE(all.ok()) << all.status();
  ASSERT_EQ(all->size(), static_cast<size_t>(kAccounts));
  proto::Accounts sent;
  for (size_t i = 0; i < all->size(); ++i) *sent.add_accounts() = all->Account(i);
  // Guards the test itself: the list must exceed 4 MiB, gRPC's default limit for a received
  // message, or the fetch above would prove nothing about large lists.
  EXPECT_GT(sent.ByteSizeLong(), 4u << 20);
}

TEST_F(CacheTest, ConcurrentCalls) {
  server_.PutAccount(MakeAccount("aaaa"));
  Connect(server_.target());
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        if (!client_->GetAccount("aaaa").ok()) ++failures;
        if (!client_->SetUsage("aaaa", "", 1).ok()) ++failures;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 threads with 100 reports of 1 each: a lost report would give less than 800, one applied
  // twice more.
  EXPECT_EQ(server_.UsageOfHash("aaaa"), 800);
}

TEST_F(CacheTest, ServiceDownAtStart) {
  // Kept before the stop so that the service can come back at the same address, the one the client
  // goes on trying.
  const std::string target = server_.target();
  server_.Stop();
  server_.PutAccount(MakeAccount("aaaa"));
  Connect(target);

  absl::StatusOr<AccountList> all = client_->GetAccounts();
  EXPECT_EQ(all.status().code(), absl::StatusCode::kUnavailable);
  StartSubscriber();
  // The subscription waits for the service instead of failing.
  EXPECT_FALSE(capture_.WaitFor("failed to receive events", 1, 300ms));
  EXPECT_EQ(capture_.Count("failed to subscribe events"), 0u);

  ASSERT_TRUE(server_.Start(target).ok());
  ASSERT_TRUE(server_.WaitForSubscribers(1, 15s));
  server_.SendEvent("activate", "aaaa");
  ASSERT_TRUE(events_.WaitFor(1));
  EXPECT_EQ(events_.Calls()[0], "activate:aaaa");
  // The other calls' channel comes back by its own reconnection backoff
  // (about a second after its failure), not with the event stream's.
  bool listed = false;
  for (auto end = std::chrono::steady_clock::now() + 10s;
       !listed && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(50ms)) {
    listed = client_->GetAccounts().ok();
  }
  EXPECT_TRUE(listed);
  EXPECT_EQ(capture_.Count("can not connect with server"), 0u);
}

TEST_F(CacheTest, CloseTwiceAndCallsAfterClose) {
  Connect(server_.target());
  // Before any subscription: only the connection is released.
  EXPECT_TRUE(client_->Close().ok());
  absl::Status again = client_->Close();
  // A second Close is harmless but not OK: it reports kCancelled, as the calls on a closed client
  // do.
  EXPECT_EQ(again.code(), absl::StatusCode::kCancelled);
  EXPECT_EQ(client_->GetAccount("aaaa").status().code(),
            absl::StatusCode::kCancelled);
  EXPECT_EQ(client_->GetAccounts().status().code(),
            absl::StatusCode::kCancelled);
  EXPECT_EQ(client_->SetUsage("aaaa", "", 1).status().code(),
            absl::StatusCode::kCancelled);
  EXPECT_EQ(server_.ReportCount(), 0u);
  // Subscribe on a closed client returns at once.
  StartSubscriber();
  // The join ends only once the subscriber thread has, and makes what that thread wrote visible to
  // the checks below.
  subscriber_.join();
  EXPECT_TRUE(subscribe_returned_);
  EXPECT_EQ(server_.SubscribeCalls(), 0u);
}

TEST_F(CacheTest, KeepaliveSettingsGiveAWorkingChannel) {
  server_.PutAccount(MakeAccount("aaaa"));
  // An empty text and a bare 0 are accepted as well as durations with a unit.
  for (const char* keepalive : {"", "0", "1s", "5m"}) {
    client_ = New(ConfigFor(server_.target(), keepalive), log_);
    absl::StatusOr<AccountList> all = client_->GetAccounts();
    EXPECT_TRUE(all.ok()) << keepalive << ": " << all.status();
    EXPECT_TRUE(client_->Close().ok());
  }
  EXPECT_EQ(capture_.Count("can not connect with server"), 0u);
}

TEST_F(CacheTest, UnreadableKeepaliveGivesNoChannel) {
  // New still returns a client for a setting it cannot read: the error is logged once, here, and
  // later calls fail with kUnavailable.
  client_ = New(ConfigFor(server_.target(), "soon"), log_);
  ASSERT_EQ(capture_.Count("can not connect with server"), 1u);
  EXPECT_NE(capture_.Lines()[0].find(
                R"("error":"cache.keepalive: invalid duration \"soon\"")"),
            std::string::npos)
      << capture_.Lines()[0];
  EXPECT_EQ(client_->GetAccounts().status().code(),
            absl::StatusCode::kUnavailable);
}

TEST_F(CacheTest, UnusableAddressFailsCalls) {
  // Unlike a bad keepalive, a bad address is checked here only through the calls, each of which
  // must return an error rather than hang or crash.
  Connect("no-such-scheme:///\x01");
  EXPECT_FALSE(client_->GetAccounts().ok());
  EXPECT_FALSE(client_->SetUsage("a", "", 1).ok());
}

}  // namespace
}  // namespace client
