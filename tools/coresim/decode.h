// Decoding of TypedMessage payloads with strict checks: a payload that does
// not parse, or that carries fields the message does not define, means the
// sender's definitions differ from the core's.
#ifndef TARN_TOOLS_CORESIM_DECODE_H_
#define TARN_TOOLS_CORESIM_DECODE_H_

#include <google/protobuf/message.h>

#include <optional>
#include <string>

#include "common/serial/typed_message.pb.h"

namespace coresim {

// Whether the core knows a message of this full name.
bool KnownType(const std::string& type);

// Whether `message` or any message inside it holds unknown fields.
bool HasUnknownFields(const google::protobuf::Message& message);

// Parses the payload into `out`; on failure returns what is wrong.
std::optional<std::string> Decode(
    const xray::common::serial::TypedMessage& typed,
    google::protobuf::Message* out);

}  // namespace coresim

#endif  // TARN_TOOLS_CORESIM_DECODE_H_
