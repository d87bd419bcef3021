// Reads a serialized message one record at a time: the records of one
// repeated message field, each parsed by protobuf into a message of its
// own, every other field skipped. A large answer is then never held as
// objects, only the record being read.
//
// The tags, lengths and groups around the records are held to the rules of
// protobuf's own parser, so that what this refuses protobuf refuses, and
// the other way round: a tag or a length of more than five bytes, a length
// above 2^31-1 or beyond the input, field number 0, a wire type that does
// not exist, a group not closed by its own end, groups and records nested
// deeper than protobuf's recursion limit (100). A length is never cut to 32
// bits, nor taken as "no limit".
#ifndef TARN_RPC_RECORDS_H_
#define TARN_RPC_RECORDS_H_

#include "absl/functional/function_ref.h"
#include "google/protobuf/io/zero_copy_stream.h"
#include "google/protobuf/message_lite.h"

namespace rpc {

// Reads the message in `input` to its end. For each record of field number
// `field` (length-delimited), clears `record`, parses the record into it
// and calls `each`. False when the message is malformed or a record does not
// parse (a text that is not UTF-8, say); the records before the fault have
// been handed to `each`.
bool ForEachRecord(google::protobuf::io::ZeroCopyInputStream* input, int field,
                   google::protobuf::MessageLite* record,
                   absl::FunctionRef<void()> each);

}  // namespace rpc

#endif  // TARN_RPC_RECORDS_H_
