// Whether a usage report that failed may still have been applied.
//
// The cache protocol carries no request id: a report whose answer is lost
// after the service took it in cannot be told from one the service never
// saw, and sending its bytes again could bill them twice. So a failure
// counts as "surely not applied" only on signals that say so reliably:
//
// - The call never reached a connection. gRPC binds a call to a connection
//   before anything is sent; ClientContext::peer() then names that
//   connection's address ("ipv4:127.0.0.1:50051"), and otherwise falls back
//   to the channel's target as given ("127.0.0.1:50051"). A peer equal to
//   the target means nothing was sent (no connection could be made, or the
//   call was cancelled or refused before it was bound). A call ended by its
//   deadline, or cancelled, reports the target too, sent or not: it is
//   always counted as reached. A target written as a resolved address ("ipv4:...") makes the two alike: such a failure is
//   counted as "may have been applied".
// - The service answered an error of its own that, by gRPC's status code
//   conventions, means the operation was not carried out: INVALID_ARGUMENT,
//   NOT_FOUND, ALREADY_EXISTS, PERMISSION_DENIED, UNAUTHENTICATED,
//   FAILED_PRECONDITION, OUT_OF_RANGE, UNIMPLEMENTED, ABORTED and
//   RESOURCE_EXHAUSTED.
//
// Every other failure of a call that reached a connection (UNAVAILABLE or
// CANCELLED when the connection broke, DEADLINE_EXCEEDED, UNKNOWN, INTERNAL,
// DATA_LOSS) may have been applied.
#ifndef TARN_CACHE_CLIENT_OUTCOME_H_
#define TARN_CACHE_CLIENT_OUTCOME_H_

#include <string_view>

#include "absl/status/status.h"

namespace client {

// Whether a call whose context reports `peer` was bound to a connection of
// a channel made for `target` (true where the two cannot be told apart).
bool ReachedConnection(std::string_view peer, std::string_view target);

// Whether a call that failed with `code` may have been applied.
bool MayHaveBeenApplied(absl::StatusCode code, bool reached_connection);

// Marks a report's failure as one whose outcome is unknown; the mark
// travels with the status.
absl::Status MarkOutcomeUnknown(absl::Status status);
bool OutcomeUnknown(const absl::Status& status);

}  // namespace client

#endif  // TARN_CACHE_CLIENT_OUTCOME_H_
