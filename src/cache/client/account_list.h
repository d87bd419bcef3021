// The accounts of one GetAccounts answer, kept compactly.
//
// A node's list is read every tick and kept while the tick's work runs. As
// protobuf messages each account is five heap blocks (the message, its
// string objects and the buffers of its hash and uuid), some 300 bytes; here
// it is one fixed row of 32 bytes and its texts side by side in blocks of
// 64 KiB, about a third of that. Rows and blocks are added as the list
// grows, never moved: no reserve to guess, no doubling copy. A message of one account is made on demand (Account) for
// the few accounts whose work is under way.
//
// Thread-safety: const methods may be called from any thread at once.
#ifndef TARN_CACHE_CLIENT_ACCOUNT_LIST_H_
#define TARN_CACHE_CLIENT_ACCOUNT_LIST_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "google/protobuf/io/zero_copy_stream.h"
#include "service.pb.h"

namespace client {

class AccountList {
 public:
  AccountList() = default;
  // For lists made by hand (tests, tools).
  explicit AccountList(const std::vector<proto::Account>& accounts);
  // Rows point into the blocks: moved, never copied.
  AccountList(AccountList&&) = default;
  AccountList& operator=(AccountList&&) = default;
  AccountList(const AccountList&) = delete;
  AccountList& operator=(const AccountList&) = delete;

  // Appends `account`, keeping its order.
  void Add(const proto::Account& account);

  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  std::string_view hash(size_t i) const;
  std::string_view uuid(size_t i) const;
  std::string_view password(size_t i) const;
  int64_t port(size_t i) const { return rows_[i].port; }
  bool state(size_t i) const { return rows_[i].state; }
  bool is_booster(size_t i) const { return rows_[i].is_booster; }
  // Account `i` as the service sent it.
  proto::Account Account(size_t i) const;

  // Bytes held (rows and texts), for tests and benchmarks.
  size_t MemoryBytes() const;

 private:
  struct Row {
    const char* text = nullptr;  // the hash; the uuid and password follow
    int64_t port = 0;
    uint32_t hash_size = 0;
    uint32_t uuid_size = 0;
    uint32_t password_size = 0;
    bool state = false;
    bool is_booster = false;
  };
  static constexpr size_t kBlock = 64 << 10;

  // Room for `size` bytes of text that stays where it is.
  char* Place(size_t size);

  std::deque<Row> rows_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t block_size_ = 0;  // of the last block
  size_t used_ = 0;        // of the last block
};

// Reads an `Accounts` message (as GetAccounts answers it) from `input` into
// `list`, one account at a time: the whole message is never held as objects.
// Fields it does not know are skipped; a malformed message, or a text that
// is not UTF-8, is an error (as protobuf's own parser has it).
absl::Status ParseAccounts(google::protobuf::io::ZeroCopyInputStream* input,
                           AccountList* list);

}  // namespace client

#endif  // TARN_CACHE_CLIENT_ACCOUNT_LIST_H_
