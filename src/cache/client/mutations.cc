#include "cache/client/api.h"
#include "cache/client/outcome.h"

namespace client {
namespace {

proto::SetUsageRequest UsageRequest(const std::string& hash,
                                    const std::string& username, double usage) {
  proto::SetUsageRequest request;
  request.set_hash(hash);
  request.set_usage(usage);
  // Always set, so that an empty user name is still present on the wire: the
  // service tells proxy-core users from VPN sessions by it.
  request.set_username(username);
  return request;
}

// A failed report's error, marked when it may have been applied (see
// outcome.h). `target` is the channel's target.
absl::Status ReportError(const grpc::Status& status,
                         const grpc::ClientContext& context,
                         const std::string& target) {
  absl::Status error = FromGrpc(status);
  // A call cut by its deadline, or cancelled by this client's close, reports
  // the channel's target as its peer even after it was sent: it may have
  // reached the service whatever the peer says. (A report refused because
  // the client closes never gets here: it surely never left.)
  const bool cut = error.code() == absl::StatusCode::kDeadlineExceeded ||
                   error.code() == absl::StatusCode::kCancelled;
  const bool reached = cut || ReachedConnection(context.peer(), target);
  if (MayHaveBeenApplied(error.code(), reached)) {
    return MarkOutcomeUnknown(std::move(error));
  }
  return error;
}

}  // namespace

absl::StatusOr<proto::AccountState> API::SetUsage(const std::string& hash,
                                                  const std::string& username,
                                                  double usage) {
  if (absl::Status usable = Usable(); !usable.ok()) return usable;
  proto::SetUsageRequest request = UsageRequest(hash, username, usage);
  proto::AccountState state;
  grpc::ClientContext context;
  context.set_deadline(Deadline());
  grpc::Status status = client_->SetUsage(&context, request, &state);
  Observe(Method::kSetUsage, status);
  if (!status.ok()) return ReportError(status, context, config_.Address);
  return state;
}

void API::SetUsageAsync(const std::string& hash, const std::string& username,
                        double usage, StateFunc done) {
  if (absl::Status usable = Usable(); !usable.ok()) return done(usable);
  // Everything the call uses lives until its completion.
  struct Call {
    grpc::ClientContext context;
    proto::SetUsageRequest request;
    proto::AccountState state;
    StateFunc done;
  };
  auto call = std::make_shared<Call>();
  call->request = UsageRequest(hash, username, usage);
  call->done = std::move(done);
  call->context.set_deadline(Deadline());
  if (!in_flight_->Add(
          std::shared_ptr<grpc::ClientContext>(call, &call->context))) {
    return call->done(absl::CancelledError("the client connection is closing"));
  }
  client_->async()->SetUsage(
      &call->context, &call->request, &call->state,
      [call, in_flight = in_flight_, target = config_.Address,
       observer = observer_](grpc::Status status) mutable {
        if (observer) {
          observer->Ended(Method::kSetUsage,
                          static_cast<absl::StatusCode>(status.error_code()));
        }
        if (status.ok()) {
          call->done(std::move(call->state));
        } else {
          call->done(ReportError(status, call->context, target));
        }
        in_flight->Finish(call);
      });
}

}  // namespace client
