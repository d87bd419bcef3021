// One operation per account, spread over the node's cores: at most `limit`
// operations run at once for the accounts of each core, the others of that
// core waiting in list order. A core that stops answering thus holds up only
// the accounts it carries, while the other cores' accounts go on; and
// however many accounts a node has, only `limit` per core hold a request
// (and its buffers) at a time, the rest waiting as an index into the list.
// An account's message is made from the compact list when its operation
// starts, and dropped when it ends.
//
// Thread-safety: operations may end on any thread. The batch keeps itself
// (and the list) alive until the last operation has ended.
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
#include "cache/client/account_list.h"
#include "service.pb.h"

namespace api {

class Batch : public std::enable_shared_from_this<Batch> {
 public:
  using Done = std::function<void()>;
  // Runs one account's operation (`index`: the account's place in the
  // list). It must call `done` exactly once, from any thread, when it has
  // ended, and not touch the account after that.
  using Operation =
      std::function<void(const proto::Account&, uint32_t index, Done done)>;

  using List = std::shared_ptr<const client::AccountList>;

  // Starts `operation` for the accounts of `list` at `indices`, grouped by
  // the core that carries each (`cores` null: one group). Returns at once.
  static void Run(List list, const std::vector<uint32_t>& indices,
                  const core::Core* cores, size_t limit, Operation operation);

  // Internal; use Run.
  Batch(List list, Operation operation);

 private:
  struct Lane {
    std::vector<uint32_t> items;  // indices into list_, in list order
    size_t next = 0;
  };

  // Starts the next waiting account of `lane`, if any.
  void Next(size_t lane);

  const List list_;
  const Operation operation_;
  std::mutex mu_;
  std::vector<Lane> lanes_ ABSL_GUARDED_BY(mu_);
};

}  // namespace api

#endif  // TARN_API_BATCH_H_
