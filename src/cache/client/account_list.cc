#include "cache/client/account_list.h"

#include <algorithm>

#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/wire_format_lite.h"

namespace client {

AccountList::AccountList(const std::vector<proto::Account>& accounts) {
  for (const proto::Account& account : accounts) Add(account);
}

char* AccountList::Place(size_t size) {
  if (blocks_.empty() || block_size_ - used_ < size) {
    // A text longer than a block gets a block of its own size.
    block_size_ = std::max(kBlock, size);
    blocks_.push_back(std::make_unique<char[]>(block_size_));
    used_ = 0;
  }
  char* at = blocks_.back().get() + used_;
  used_ += size;
  return at;
}

void AccountList::Add(const proto::Account& account) {
  // Sizes are 32 bits: a list is one message, far below 4 GiB (the
  // client's receive limit).
  Row row;
  row.hash_size = static_cast<uint32_t>(account.hash().size());
  row.uuid_size = static_cast<uint32_t>(account.uuid().size());
  row.password_size = static_cast<uint32_t>(account.password().size());
  row.port = account.port();
  row.state = account.state();
  row.is_booster = account.is_booster();
  char* text = Place(size_t{row.hash_size} + row.uuid_size + row.password_size);
  row.text = text;
  text = std::copy(account.hash().begin(), account.hash().end(), text);
  text = std::copy(account.uuid().begin(), account.uuid().end(), text);
  std::copy(account.password().begin(), account.password().end(), text);
  rows_.push_back(row);
}

std::string_view AccountList::hash(size_t i) const {
  const Row& row = rows_[i];
  return std::string_view(row.text, row.hash_size);
}

std::string_view AccountList::uuid(size_t i) const {
  const Row& row = rows_[i];
  return std::string_view(row.text + row.hash_size, row.uuid_size);
}

std::string_view AccountList::password(size_t i) const {
  const Row& row = rows_[i];
  return std::string_view(row.text + row.hash_size + row.uuid_size,
                          row.password_size);
}

proto::Account AccountList::Account(size_t i) const {
  proto::Account account;
  account.set_hash(std::string(hash(i)));
  account.set_state(state(i));
  account.set_port(port(i));
  account.set_uuid(std::string(uuid(i)));
  account.set_password(std::string(password(i)));
  account.set_is_booster(is_booster(i));
  return account;
}

size_t AccountList::MemoryBytes() const {
  size_t bytes = rows_.size() * sizeof(Row);
  for (size_t i = 0; i < blocks_.size(); ++i) {
    bytes += i + 1 == blocks_.size() ? block_size_ : kBlock;
  }
  return bytes;
}

absl::Status ParseAccounts(google::protobuf::io::ZeroCopyInputStream* input,
                           AccountList* list) {
  using google::protobuf::internal::WireFormatLite;
  google::protobuf::io::CodedInputStream in(input);
  constexpr uint32_t kAccountTag = WireFormatLite::MakeTag(
      proto::Accounts::kAccountsFieldNumber,
      WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
  const absl::Status malformed =
      absl::InternalError("failed to parse the account list");
  proto::Account account;  // one at a time
  while (const uint32_t tag = in.ReadTag()) {
    if (tag != kAccountTag) {
      if (!WireFormatLite::SkipField(&in, tag)) return malformed;
      continue;
    }
    uint32_t size = 0;
    if (!in.ReadVarint32(&size)) return malformed;
    const auto limit = in.PushLimit(static_cast<int>(size));
    account.Clear();
    if (!account.MergePartialFromCodedStream(&in) ||
        !in.ConsumedEntireMessage()) {
      return malformed;
    }
    in.PopLimit(limit);
    list->Add(account);
  }
  // ReadTag gives 0 at the end of the input, and also for a broken tag.
  if (!in.ConsumedEntireMessage()) return malformed;
  return absl::OkStatus();
}

}  // namespace client
