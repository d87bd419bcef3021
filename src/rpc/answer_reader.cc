#include "rpc/answer_reader.h"

#include <utility>

namespace rpc {

AnswerReader::AnswerReader(grpc::ByteBuffer* answer) {
  // References to the same bytes: the buffer's own go with Clear.
  if (answer->Dump(&slices_).ok()) answer->Clear();
}

bool AnswerReader::Next(const void** data, int* size) {
  if (backed_up_ > 0) {
    const grpc::Slice& last = slices_[next_ - 1];
    *data = last.begin() + (last.size() - backed_up_);
    *size = backed_up_;
    count_ += backed_up_;
    backed_up_ = 0;
    return true;
  }
  // The reader has moved past the slice before: its bytes go.
  if (next_ > 0) slices_[next_ - 1] = grpc::Slice();
  while (next_ < slices_.size() && slices_[next_].size() == 0) ++next_;
  if (next_ == slices_.size()) return false;
  const grpc::Slice& slice = slices_[next_++];
  *data = slice.begin();
  *size = static_cast<int>(slice.size());
  count_ += *size;
  return true;
}

void AnswerReader::BackUp(int count) {
  backed_up_ += count;
  count_ -= count;
}

bool AnswerReader::Skip(int count) {
  // As protobuf's own streams: a count off the wire is never taken as 0.
  if (count < 0) return false;
  const void* data;
  int size;
  while (count > 0) {
    if (!Next(&data, &size)) return false;
    if (size > count) {
      BackUp(size - count);
      return true;
    }
    count -= size;
  }
  return true;
}

}  // namespace rpc
