#include "rpc/answer_reader.h"

#include <cstdint>
#include <string>
#include <vector>

#include "google/protobuf/io/coded_stream.h"
#include "gtest/gtest.h"
#include "service.pb.h"

namespace rpc {
namespace {

// Slices of the answers below whose bytes were let go.
int released = 0;

// An answer of `wire` cut into slices of `size` bytes.
grpc::ByteBuffer Answer(const std::string& wire, size_t size) {
  std::vector<grpc::Slice> slices;
  for (size_t at = 0; at < wire.size(); at += size) {
    const std::string part = wire.substr(at, size);
    char* bytes = new char[part.size()];
    part.copy(bytes, part.size());
    slices.emplace_back(bytes, part.size(), [](void* p) {
      delete[] static_cast<char*>(p);
      ++released;
    });
  }
  return grpc::ByteBuffer(slices.data(), slices.size());
}

// However the answer is cut, a message read from it is the one sent.
TEST(AnswerReaderTest, ReadsAMessageHoweverItIsCut) {
  proto::Accounts accounts;
  for (int i = 0; i < 50; ++i) {
    proto::Account* account = accounts.add_accounts();
    account->set_hash(std::string(32, static_cast<char>('a' + i % 6)));
    account->set_uuid("9f0b3a52-53c3-4b7e-a1f4-2a3c3c1d9e10");
    account->set_password("pass" + std::to_string(i));
    account->set_port(10000 + i);
  }
  const std::string wire = accounts.SerializeAsString();
  for (size_t size : {size_t{1}, size_t{7}, size_t{64}, wire.size()}) {
    SCOPED_TRACE(size);
    grpc::ByteBuffer answer = Answer(wire, size);
    AnswerReader reader(&answer);
    EXPECT_EQ(answer.Length(), 0u);  // taken over
    proto::Accounts read;
    ASSERT_TRUE(read.ParseFromZeroCopyStream(&reader));
    EXPECT_EQ(read.SerializeAsString(), wire);
    EXPECT_EQ(reader.ByteCount(), static_cast<int64_t>(wire.size()));
  }
}

// Each slice goes once the reader has moved past it, not before.
TEST(AnswerReaderTest, LetsEachSliceGoOnceReadPast) {
  released = 0;
  {
    grpc::ByteBuffer answer = Answer("abcdefghij", 4);
    AnswerReader reader(&answer);
    const void* data;
    int size;
    ASSERT_TRUE(reader.Next(&data, &size));
    reader.BackUp(2);
    ASSERT_TRUE(reader.Next(&data, &size));  // the same slice's last two
    EXPECT_EQ(released, 0);
    ASSERT_TRUE(reader.Next(&data, &size));
    EXPECT_EQ(released, 1);
    ASSERT_TRUE(reader.Next(&data, &size));
    EXPECT_EQ(released, 2);
  }
  EXPECT_EQ(released, 3);
}

// Bytes backed up come again; a skip crosses slices; the end is the end.
TEST(AnswerReaderTest, BacksUpAndSkipsAcrossSlices) {
  grpc::ByteBuffer answer = Answer("abcdefghij", 4);
  AnswerReader reader(&answer);
  const void* data;
  int size;
  ASSERT_TRUE(reader.Next(&data, &size));
  EXPECT_EQ(std::string(static_cast<const char*>(data), size), "abcd");
  reader.BackUp(1);
  EXPECT_EQ(reader.ByteCount(), 3);
  ASSERT_TRUE(reader.Next(&data, &size));
  EXPECT_EQ(std::string(static_cast<const char*>(data), size), "d");
  ASSERT_TRUE(reader.Skip(3));  // "efg"
  ASSERT_TRUE(reader.Next(&data, &size));
  EXPECT_EQ(std::string(static_cast<const char*>(data), size), "h");
  ASSERT_TRUE(reader.Next(&data, &size));
  EXPECT_EQ(std::string(static_cast<const char*>(data), size), "ij");
  EXPECT_FALSE(reader.Next(&data, &size));
  EXPECT_FALSE(reader.Skip(1));
  EXPECT_EQ(reader.ByteCount(), 10);
}

// A count read off the wire may be negative: that is no skip at all.
TEST(AnswerReaderTest, RefusesANegativeSkip) {
  grpc::ByteBuffer answer = Answer("abcdefghij", 4);
  AnswerReader reader(&answer);
  EXPECT_FALSE(reader.Skip(-1));
  EXPECT_FALSE(reader.Skip(INT32_MIN));
  EXPECT_EQ(reader.ByteCount(), 0);
  ASSERT_TRUE(reader.Skip(2));
  EXPECT_EQ(reader.ByteCount(), 2);
}

}  // namespace
}  // namespace rpc
