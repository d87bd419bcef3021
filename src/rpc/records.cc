#include "rpc/records.h"

#include <climits>
#include <cstdint>

#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/wire_format_lite.h"

namespace rpc {
namespace {

using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedInputStream;

// protobuf's parser reads a tag or a length in at most five bytes; the
// coded stream's own readers take up to ten and cut the value to 32 bits.
constexpr int kMaxTagOrLengthBytes = 5;

// The next tag into `tag`, 0 at the end of the input. False for a broken
// tag, one of more than five bytes, or one of field number 0.
bool NextTag(CodedInputStream& in, uint32_t* tag) {
  const int start = in.CurrentPosition();
  *tag = in.ReadTag();
  // ReadTag gives 0 at the end of the input, and also for a broken tag.
  if (*tag == 0) return in.ConsumedEntireMessage();
  return in.CurrentPosition() - start <= kMaxTagOrLengthBytes &&
         WireFormatLite::GetTagFieldNumber(*tag) != 0;
}

// A length that fits the input. A length above 2^31-1 is refused, as by
// protobuf; so is one past what the stream can read at all (INT_MAX bytes
// in all), which also keeps PushLimit from ignoring it.
bool ReadLength(CodedInputStream& in, int* length) {
  const int start = in.CurrentPosition();
  uint64_t value = 0;
  if (!in.ReadVarint64(&value)) return false;
  const int end = in.CurrentPosition();
  if (end - start > kMaxTagOrLengthBytes) return false;
  if (value > static_cast<uint64_t>(INT_MAX - end)) return false;
  *length = static_cast<int>(value);
  return true;
}

bool SkipField(CodedInputStream& in, uint32_t tag);

// Skips a group's fields up to its own end; `start` is its opening tag.
bool SkipGroup(CodedInputStream& in, uint32_t start) {
  if (!in.IncrementRecursionDepth()) return false;
  const uint32_t end =
      WireFormatLite::MakeTag(WireFormatLite::GetTagFieldNumber(start),
                              WireFormatLite::WIRETYPE_END_GROUP);
  uint32_t tag = 0;
  while (NextTag(in, &tag) && tag != 0) {
    if (tag == end) {
      in.DecrementRecursionDepth();
      return true;
    }
    if (!SkipField(in, tag)) return false;
  }
  return false;  // broken, or the input ended inside the group
}

// Skips the field whose tag was just read.
bool SkipField(CodedInputStream& in, uint32_t tag) {
  switch (WireFormatLite::GetTagWireType(tag)) {
    case WireFormatLite::WIRETYPE_VARINT: {
      uint64_t value;
      return in.ReadVarint64(&value);
    }
    case WireFormatLite::WIRETYPE_FIXED64: {
      uint64_t value;
      return in.ReadLittleEndian64(&value);
    }
    case WireFormatLite::WIRETYPE_FIXED32: {
      uint32_t value;
      return in.ReadLittleEndian32(&value);
    }
    case WireFormatLite::WIRETYPE_LENGTH_DELIMITED: {
      int length = 0;
      return ReadLength(in, &length) && in.Skip(length);
    }
    case WireFormatLite::WIRETYPE_START_GROUP:
      return SkipGroup(in, tag);
    default:  // the end of a group never begun, or no wire type at all
      return false;
  }
}

// Reads one record, its tag just read, into `record`.
bool ReadRecord(CodedInputStream& in, google::protobuf::MessageLite* record) {
  int length = 0;
  if (!ReadLength(in, &length)) return false;
  // A record is a level of nesting, as protobuf counts it.
  const auto [limit, budget] = in.IncrementRecursionDepthAndPushLimit(length);
  if (budget < 0) return false;
  record->Clear();
  // The input may end on a field's end inside the record: then the record
  // was cut, though every field read was whole.
  if (!record->MergePartialFromCodedStream(&in) || in.BytesUntilLimit() > 0) {
    return false;
  }
  return in.DecrementRecursionDepthAndPopLimit(limit);
}

}  // namespace

bool ForEachRecord(google::protobuf::io::ZeroCopyInputStream* input, int field,
                   google::protobuf::MessageLite* record,
                   absl::FunctionRef<void()> each) {
  CodedInputStream in(input);
  const uint32_t record_tag =
      WireFormatLite::MakeTag(field, WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
  uint32_t tag = 0;
  while (NextTag(in, &tag)) {
    if (tag == 0) return true;
    if (tag != record_tag) {
      if (!SkipField(in, tag)) return false;
      continue;
    }
    if (!ReadRecord(in, record)) return false;
    each();
  }
  return false;
}

}  // namespace rpc
