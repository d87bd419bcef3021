#include "coresim/receiver.h"

#include <google/protobuf/stubs/common.h>
#include <google/protobuf/unknown_field_set.h>

#include "absl/status/status.h"
#include "app/proxyman/config.pb.h"
#include "coresim/answers.h"
#include "coresim/decode.h"

namespace coresim {
namespace {

using google::protobuf::UnknownField;

// The numbers a layout gives the fields; 0: not in the layout.
struct Numbers {
  int allocation;
  int stream;
  int sniffing;
};

Numbers NumbersOf(Layout layout) {
  switch (layout) {
    case Layout::kR1:
      return {3, 4, 8};
    case Layout::kR2:
      return {3, 4, 7};
    case Layout::kR3:
      break;
  }
  return {0, 3, 6};
}

absl::Status CannotParse() {
  // protobuf-go's text; some builds put a no-break space after "proto:".
  return absl::UnknownError("proto: cannot parse invalid wire-format data");
}

// Merges a length-delimited field into `out` as protobuf-go does.
absl::Status Merge(const UnknownField& field,
                   google::protobuf::Message* out) {
  if (!out->MergeFromString(field.length_delimited())) return CannotParse();
  return absl::OkStatus();
}

// A stream whose security type (3) or protocol name (5) is not UTF-8 is
// refused with its own text.
absl::Status CheckStreamStrings(const std::string& bytes) {
  google::protobuf::UnknownFieldSet fields;
  if (!fields.ParseFromString(bytes)) return CannotParse();
  for (int i = 0; i < fields.field_count(); ++i) {
    const UnknownField& field = fields.field(i);
    if (field.type() != UnknownField::TYPE_LENGTH_DELIMITED) continue;
    if (field.number() != 3 && field.number() != 5) continue;
    const std::string& text = field.length_delimited();
    if (!google::protobuf::internal::IsStructurallyValidUTF8(
            text.data(), static_cast<int>(text.size()))) {
      return absl::UnknownError("string field contains invalid UTF-8");
    }
  }
  return absl::OkStatus();
}

// The checks the core makes of the parsed receiver before it builds the
// handler.
absl::Status Check(const Version& version,
                   const xray::app::proxyman::AllocationStrategy& allocation,
                   const std::optional<xray::transport::internet::StreamConfig>&
                       stream) {
  using Strategy = xray::app::proxyman::AllocationStrategy;
  if (allocation.type() != Strategy::Always &&
      allocation.type() != Strategy::Random) {
    return absl::UnknownError(
        "app/proxyman/inbound: unknown allocation strategy: " +
        Strategy::Type_Name(allocation.type()));
  }
  // Up to 25.12 a core looks for security settings whenever a security
  // type is named; later only when settings are given.
  if (stream && !stream->security_type().empty() &&
      version < Version{26, 1, 13} && !KnownType(stream->security_type())) {
    return absl::UnknownError(
        "app/proxyman/inbound: failed to parse stream config > " +
        UnknownTypeText(version, stream->security_type()));
  }
  if (stream && HasUnknownFields(*stream)) {
    return absl::InvalidArgumentError(
        "the stream settings carry unknown fields");
  }
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<Receiver> ReadReceiver(const Version& version,
                                      const std::string& bytes) {
  google::protobuf::UnknownFieldSet fields;
  if (!fields.ParseFromString(bytes)) return CannotParse();
  const Numbers numbers = NumbersOf(LayoutOf(version));
  Receiver receiver;
  xray::app::proxyman::AllocationStrategy allocation;
  xray::app::proxyman::SniffingConfig sniffing;
  for (int i = 0; i < fields.field_count(); ++i) {
    const UnknownField& field = fields.field(i);
    // A field of the wrong wire type is skipped; so are varints at every
    // number used here (domain_override of R1 takes any varints).
    if (field.type() != UnknownField::TYPE_LENGTH_DELIMITED) continue;
    const int number = field.number();
    absl::Status merged;
    if (number == 1) {
      merged = Merge(field, &receiver.port_list);
    } else if (number == 2) {
      merged = Merge(field, &receiver.listen);
      receiver.has_listen = true;
    } else if (number == numbers.allocation) {
      merged = Merge(field, &allocation);
    } else if (number == numbers.stream) {
      if (!receiver.stream) receiver.stream.emplace();
      merged = CheckStreamStrings(field.length_delimited());
      if (merged.ok()) merged = Merge(field, &*receiver.stream);
    } else if (number == numbers.sniffing) {
      merged = Merge(field, &sniffing);
    }
    if (!merged.ok()) return merged;
  }
  if (HasUnknownFields(receiver.port_list) ||
      HasUnknownFields(receiver.listen)) {
    return absl::InvalidArgumentError(
        "the port list or listen address carries unknown fields");
  }
  if (absl::Status checked = Check(version, allocation, receiver.stream);
      !checked.ok()) {
    return checked;
  }
  return receiver;
}

}  // namespace coresim
