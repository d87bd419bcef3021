// One operation per account, spread over the node's cores: at most `limit`
// operations run at once for the accounts of each core, the others of that
// core waiting in list order. A core that stops answering thus holds up only
// the accounts it carries, while the other cores' accounts go on; and
// however many accounts a node has, only `limit` per core hold a request
// (and its buffers) at a time, the rest waiting as an index.
//
// Thread-safety: operations may end on any thread. The batch keeps itself
// (and the accounts) alive until the last operation has ended; each account
// is let go as soon as its own operation has ended.
#ifndef TARN_API_BATCH_H_
#define TARN_API_BATCH_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "api/core/core.h"
#include "service.pb.h"

namespace api {

class Batch : public std::enable_shared_from_this<Batch> {
 public:
  using Done = std::function<void()>;
  // Runs one account's operation. It must call `done` exactly once, from
  // any thread, when it has ended, and not touch the account after that.
  using Operation = std::function<void(const proto::Account&, Done done)>;

  // Starts `operation` for every account, grouped by the core that carries
  // it (`cores` null: one group). Returns at once.
  static void Run(std::vector<proto::Account> accounts,
                  const core::Core* cores, size_t limit, Operation operation);

  // Internal; use Run.
  Batch(std::vector<proto::Account> accounts, Operation operation);

 private:
  struct Lane {
    std::vector<uint32_t> items;  // indices into accounts_, in list order
    size_t next = 0;
  };

  // Starts the next waiting account of `lane`, if any.
  void Next(size_t lane);

  // Each element is touched by its own operation only, then cleared.
  std::vector<proto::Account> accounts_;
  const Operation operation_;
  std::mutex mu_;
  std::vector<Lane> lanes_ ABSL_GUARDED_BY(mu_);
};

}  // namespace api

#endif  // TARN_API_BATCH_H_
