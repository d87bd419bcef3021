/*
 * Decides whether a failed call may still have taken effect and carries that verdict inside the
 * status itself. ReachedConnection supplies the flag for MayHaveBeenApplied; when that says true,
 * MarkOutcomeUnknown attaches a payload, and OutcomeUnknown later looks for the same key.
 */
#include "cache/client/outcome.h"

#include "absl/strings/cord.h"

namespace client {
namespace {

constexpr char kOutcomeUnknown[] = "tarn/usage-report-outcome-unknown";

bool HasResolvedForm(std::string_view text) {
  for (std::string_view prefix : {"ipv4:", "ipv6:", "unix:"}) {
    if (text.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

}  // namespace

bool ReachedConnection(std::string_view peer, std::string_view target) {
  return peer != target || HasResolvedForm(target);
}

bool MayHaveBeenApplied(absl::StatusCode code, bool reached_connection) {
  if (code == absl::StatusCode::kOk || !reached_connection) return false;
  switch (code) {
    case absl::StatusCode::kInvalidArgument:
    case absl::StatusCode::kNotFound:
    case absl::StatusCode::kAlreadyExists:
    case absl::StatusCode::kPermissionDenied:
    case absl::StatusCode::kUnauthenticated:
    case absl::StatusCode::kFailedPrecondition:
    case absl::StatusCode::kOutOfRange:
    case absl::StatusCode::kUnimplemented:
    case absl::StatusCode::kAborted:
    case absl::StatusCode::kResourceExhausted:
      return false;
    default:
      // A code not listed above lands here too, so doubt counts as possibly applied.
      return true;
  }
}

absl::Status MarkOutcomeUnknown(absl::Status status) {
  if (!status.ok()) status.SetPayload(kOutcomeUnknown, absl::Cord("1"));
  return status;
}

bool OutcomeUnknown(const absl::Status& status) {
  // Only the payload's presence counts, not its text.
  return status.GetPayload(kOutcomeUnknown).has_value();
}

}  // namespace client
