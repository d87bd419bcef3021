// The accounts of one GetAccounts answer, kept compactly.
//
// A node's list is read every tick and kept while the tick's work runs. As
// protobuf messages each account is five heap blocks (the message, its
// string objects and the buffers of its hash and uuid), some 300 bytes; here
// it is one fixed row of 32 bytes and its texts side by side in one buffer,
// less than half of that. A message of one account is made on demand (Account) for
// the few accounts whose work is under way.
//
// Thread-safety: const methods may be called from any thread at once.
#ifndef TARN_CACHE_CLIENT_ACCOUNT_LIST_H_
#define TARN_CACHE_CLIENT_ACCOUNT_LIST_H_

#include <cstddef>
#include <cstdint>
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

  // Appends `account`, keeping its order.
  void Add(const proto::Account& account);
  // Room for `accounts` accounts whose texts take `text_bytes` in all.
  void Reserve(size_t accounts, size_t text_bytes);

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
    uint32_t offset = 0;  // of the hash; the uuid and password follow it
    uint32_t hash_size = 0;
    uint32_t uuid_size = 0;
    uint32_t password_size = 0;
    int64_t port = 0;
    bool state = false;
    bool is_booster = false;
  };
  std::vector<Row> rows_;
  std::string texts_;
};

// Reads an `Accounts` message (as GetAccounts answers it) from `input` into
// `list`, one account at a time: the whole message is never held as objects.
// Fields it does not know are skipped; a malformed message, or a text that
// is not UTF-8, is an error (as protobuf's own parser has it).
absl::Status ParseAccounts(google::protobuf::io::ZeroCopyInputStream* input,
                           size_t size_hint, AccountList* list);

}  // namespace client

#endif  // TARN_CACHE_CLIENT_ACCOUNT_LIST_H_
