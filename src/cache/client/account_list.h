// The accounts of one GetAccounts answer, kept compactly.
//
// A node's list is read every tick and kept while the tick's work runs. As
// protobuf messages each account is five heap blocks (the message, its
// string objects and the buffers of its hash and uuid), some 300 bytes.
// Here each account is one record packed in blocks of 64 KiB: a flags
// byte, the port as a varint, the hash and the uuid as their 16 bytes when
// they are written the usual way (32 lower-case hexadecimal digits, and a
// lower-case UUID with its four dashes), as texts otherwise, and the
// password; about 50 bytes, and 8 for its place. Records are added as the
// list grows, never moved: no reserve to guess, no doubling copy. A message
// of one account is made on demand (Account) for the few accounts whose
// work is under way.
//
// Thread-safety: const methods may be called from any thread at once.
#ifndef TARN_CACHE_CLIENT_ACCOUNT_LIST_H_
#define TARN_CACHE_CLIENT_ACCOUNT_LIST_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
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
  // A hash or uuid as text: written out into the object when the list
  // keeps its bytes, else a view of the list's own text.
  class Text {
   public:
    Text(const Text& other) { *this = other; }
    Text& operator=(const Text& other);
    operator std::string_view() const { return view_; }
    std::string_view view() const { return view_; }
    friend bool operator==(const Text& a, std::string_view b) {
      return a.view_ == b;
    }

   private:
    friend class AccountList;
    Text() = default;
    char written_[36];
    std::string_view view_;
  };

  AccountList() = default;
  // For lists made by hand (tests, tools).
  explicit AccountList(const std::vector<proto::Account>& accounts);
  // Records live in the blocks: moved, never copied.
  AccountList(AccountList&&) = default;
  AccountList& operator=(AccountList&&) = default;
  AccountList(const AccountList&) = delete;
  AccountList& operator=(const AccountList&) = delete;

  // Appends `account`, keeping its order.
  void Add(const proto::Account& account);

  size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  Text hash(size_t i) const;
  Text uuid(size_t i) const;
  std::string_view password(size_t i) const;
  int64_t port(size_t i) const;
  bool state(size_t i) const;
  bool is_booster(size_t i) const;
  // Account `i` as the service sent it.
  proto::Account Account(size_t i) const;

  // Bytes held (places and blocks), for tests and benchmarks.
  size_t MemoryBytes() const;

 private:
  // A record read field by field.
  struct Fields;
  Fields Read(size_t i) const;
  // The text at `at`, or the 16 `bytes` there written out with `dashes`.
  static Text Written(const char* at, size_t size, bool bytes,
                      std::initializer_list<size_t> dashes);
  static constexpr size_t kBlock = 64 << 10;

  // Room for `size` bytes that stay where they are.
  char* Place(size_t size);

  std::deque<const char*> records_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t block_size_ = 0;  // of the last block
  size_t used_ = 0;        // of the last block
};

// Reads an `Accounts` message (as GetAccounts answers it) from `input` into
// `list`, one account at a time: the whole message is never held as objects.
// Fields it does not know are skipped; a malformed message (a length above
// 2^31-1 or beyond the input among them), or a text that is not UTF-8, is an
// error, exactly where protobuf's own parser refuses the bytes
// (rpc::ForEachRecord). On an error `list` holds the accounts before the
// fault: the caller drops it.
absl::Status ParseAccounts(google::protobuf::io::ZeroCopyInputStream* input,
                           AccountList* list);

}  // namespace client

#endif  // TARN_CACHE_CLIENT_ACCOUNT_LIST_H_
