#include "api/batch.h"

#include <algorithm>
#include <utility>

#include "api/core/window.h"

namespace api {

Batch::Batch(List list, Operation operation)
    : list_(std::move(list)), operation_(std::move(operation)) {}

void Batch::Run(List list, const std::vector<uint32_t>& indices,
                const core::Core* cores, size_t limit, Operation operation) {
  if (indices.empty()) return;
  const size_t shards = cores ? std::max<size_t>(cores->Shards(), 1) : 1;
  auto batch = std::make_shared<Batch>(std::move(list), std::move(operation));
  {
    std::lock_guard lock(batch->mu_);
    batch->lanes_.resize(shards);
    for (uint32_t i : indices) {
      const size_t lane =
          cores ? cores->ShardOf(std::string(batch->list_->hash(i))) : 0;
      batch->lanes_[lane % shards].items.push_back(i);
    }
  }
  // Inside one RunSoon, operations that end at once start the next ones in
  // a loop rather than by recursion. Captured by value: called from a
  // completion (already inside a RunSoon), this runs after Run has returned.
  limit = std::max<size_t>(limit, 1);
  core::RunSoon([batch, shards, limit] {
    for (size_t lane = 0; lane < shards; ++lane) {
      for (size_t k = 0; k < limit; ++k) {
        core::RunSoon([batch, lane] { batch->Next(lane); });
      }
    }
  });
}

void Batch::Next(size_t lane) {
  uint32_t index;
  {
    std::lock_guard lock(mu_);
    Lane& waiting = lanes_[lane];
    if (waiting.next == waiting.items.size()) return;
    index = waiting.items[waiting.next++];
  }
  // Lives until the operation has ended: it may refer to it till then.
  auto account = std::make_shared<const proto::Account>(list_->Account(index));
  const proto::Account& ref = *account;
  operation_(ref, index, [self = shared_from_this(), lane,
                          account = std::move(account)]() mutable {
    core::RunSoon([self = std::move(self), lane] { self->Next(lane); });
    account.reset();
  });
}

}  // namespace api
