#include "api/batch.h"

#include <algorithm>
#include <utility>

#include "api/core/window.h"

namespace api {

Batch::Batch(std::vector<proto::Account> accounts, Operation operation)
    : accounts_(std::move(accounts)), operation_(std::move(operation)) {}

void Batch::Run(std::vector<proto::Account> accounts, const core::Core* cores,
                size_t limit, Operation operation) {
  if (accounts.empty()) return;
  const size_t shards = cores ? std::max<size_t>(cores->Shards(), 1) : 1;
  auto batch =
      std::make_shared<Batch>(std::move(accounts), std::move(operation));
  {
    std::lock_guard lock(batch->mu_);
    batch->lanes_.resize(shards);
    for (size_t i = 0; i < batch->accounts_.size(); ++i) {
      const size_t lane =
          cores ? cores->ShardOf(batch->accounts_[i].hash()) : 0;
      batch->lanes_[lane % shards].items.push_back(static_cast<uint32_t>(i));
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
  operation_(accounts_[index], [self = shared_from_this(), lane, index] {
    core::RunSoon([self, lane, index] {
      self->accounts_[index] =
          proto::Account();  // the batch shrinks as it goes
      self->Next(lane);
    });
  });
}

}  // namespace api
