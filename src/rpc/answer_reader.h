// Reads a received answer's bytes, slice by slice, and lets each slice go
// as soon as the reader has moved past it. A large answer read into a
// structure of its own (the account list) is then never held twice over:
// the bytes read so far are given back while the rest is read.
//
// Not thread-safe: one reader, one thread at a time.
#ifndef TARN_RPC_ANSWER_READER_H_
#define TARN_RPC_ANSWER_READER_H_

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <vector>

#include "google/protobuf/io/zero_copy_stream.h"

namespace rpc {

class AnswerReader : public google::protobuf::io::ZeroCopyInputStream {
 public:
  // Takes the answer's bytes over: `answer` is empty afterwards.
  explicit AnswerReader(grpc::ByteBuffer* answer);

  bool Next(const void** data, int* size) override;
  // Only into the slice Next gave last: the slices before it are gone.
  void BackUp(int count) override;
  bool Skip(int count) override;
  int64_t ByteCount() const override { return count_; }

 private:
  std::vector<grpc::Slice> slices_;
  size_t next_ = 0;    // the slice Next gives next
  int backed_up_ = 0;  // bytes of the last slice given back by BackUp
  int64_t count_ = 0;  // bytes handed out, less those backed up
};

}  // namespace rpc

#endif  // TARN_RPC_ANSWER_READER_H_
