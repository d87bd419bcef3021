// The gRPC face of the development cache service: answers each method from
// the store, applying the faults set for it.
//
// Thread-safety: gRPC calls the handlers from many threads at once; Faults
// may be changed meanwhile. A Service serves one gRPC server run; the parts
// it points to are owned by the devcache::Server and outlive it.
#ifndef TARN_TOOLS_DEVCACHE_SERVICE_H_
#define TARN_TOOLS_DEVCACHE_SERVICE_H_

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "absl/base/thread_annotations.h"
#include "devcache/devcache.h"
#include "devcache/parked.h"
#include "devcache/store.h"
#include "devcache/streams.h"
#include "service.grpc.pb.h"

namespace devcache {

class Faults {
 public:
  void Set(const std::string& method, const Fault& fault);
  void Clear();
  // The fault set for `method`, if any. Cheap while none is set.
  std::optional<Fault> Find(const std::string& method) const;
  // Set while the server stops: answers held back by answer_late are lost.
  void SetStopping(bool stopping) { stopping_.store(stopping); }
  bool stopping() const { return stopping_.load(); }

 private:
  std::atomic<bool> stopping_{false};
  std::atomic<bool> any_{false};
  mutable std::mutex mu_;
  std::unordered_map<std::string, Fault> faults_ ABSL_GUARDED_BY(mu_);
};

class Service : public proto::Cache::CallbackService {
 public:
  Service(Store* store, Hub* hub, Parked* parked, Faults* faults,
          const ReportFunc* on_report)
      : store_(store),
        hub_(hub),
        parked_(parked),
        faults_(faults),
        on_report_(on_report) {}

  grpc::ServerUnaryReactor* GetAccount(grpc::CallbackServerContext* context,
                                       const proto::AccountRequest* request,
                                       proto::Account* response) override;
  grpc::ServerUnaryReactor* GetAccounts(grpc::CallbackServerContext* context,
                                        const proto::AccountsRequest* request,
                                        proto::Accounts* response) override;
  grpc::ServerUnaryReactor* SetUsage(grpc::CallbackServerContext* context,
                                     const proto::SetUsageRequest* request,
                                     proto::AccountState* response) override;
  grpc::ServerWriteReactor<proto::Event>* Subscribe(
      grpc::CallbackServerContext* context,
      const proto::SubscribeRequest* request) override;

 private:
  // Runs `answer` (which yields the call's status) and finishes the call,
  // after the method's fault if one is set.
  template <class Answer>
  grpc::ServerUnaryReactor* Respond(grpc::CallbackServerContext* context,
                                    const std::string& method, Answer answer);
  grpc::Status Report(const proto::SetUsageRequest& request,
                      proto::AccountState* response);

  Store* const store_;
  Hub* const hub_;
  Parked* const parked_;
  Faults* const faults_;
  const ReportFunc* const on_report_;
};

}  // namespace devcache

#endif  // TARN_TOOLS_DEVCACHE_SERVICE_H_
