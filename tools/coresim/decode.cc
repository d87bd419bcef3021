/*
 * Decides whether a typed payload can be used: its type name must equal that of the target
 * message, the bytes must parse, and no field anywhere in the result may be unknown. The checks
 * stop at the first failure.
 */
#include "coresim/decode.h"

#include <google/protobuf/descriptor.h>

#include <vector>

namespace coresim {

bool KnownType(const std::string& type) {
  // The prefix test keeps out other messages linked into the binary, such as protobuf's own.
  return type.rfind("xray.", 0) == 0 &&
         google::protobuf::DescriptorPool::generated_pool()
                 ->FindMessageTypeByName(type) != nullptr;
}

bool HasUnknownFields(const google::protobuf::Message& message) {
  const google::protobuf::Reflection* reflection = message.GetReflection();
  if (!reflection->GetUnknownFields(message).empty()) return true;
  // ListFields reports only fields that are set, so the recursion ends at messages that are absent
  // or empty.
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const google::protobuf::FieldDescriptor* field : fields) {
    if (field->cpp_type() !=
        google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
      continue;
    }
    if (field->is_repeated()) {
      for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
        if (HasUnknownFields(reflection->GetRepeatedMessage(message, field, i)))
          return true;
      }
    } else if (HasUnknownFields(reflection->GetMessage(message, field))) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> Decode(
    const xray::common::serial::TypedMessage& typed,
    google::protobuf::Message* out) {
  const std::string& name = out->GetDescriptor()->full_name();
  if (typed.type() != name)
    return "payload is " + typed.type() + ", not " + name;
  if (!out->ParseFromString(typed.value())) return name + " does not parse";
  if (HasUnknownFields(*out)) return name + " carries unknown fields";
  return std::nullopt;
}

}  // namespace coresim
