#include "cache/client/account_list.h"

#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/wire_format_lite.h"

namespace client {

AccountList::AccountList(const std::vector<proto::Account>& accounts) {
  rows_.reserve(accounts.size());
  for (const proto::Account& account : accounts) Add(account);
}

void AccountList::Add(const proto::Account& account) {
  // Offsets are 32 bits: a list is one message, far below 4 GiB (the
  // client's receive limit).
  Row row;
  row.offset = static_cast<uint32_t>(texts_.size());
  row.hash_size = static_cast<uint32_t>(account.hash().size());
  row.uuid_size = static_cast<uint32_t>(account.uuid().size());
  row.password_size = static_cast<uint32_t>(account.password().size());
  row.port = account.port();
  row.state = account.state();
  row.is_booster = account.is_booster();
  texts_.append(account.hash());
  texts_.append(account.uuid());
  texts_.append(account.password());
  rows_.push_back(row);
}

void AccountList::Reserve(size_t accounts, size_t text_bytes) {
  rows_.reserve(accounts);
  texts_.reserve(text_bytes);
}

std::string_view AccountList::hash(size_t i) const {
  const Row& row = rows_[i];
  return std::string_view(texts_).substr(row.offset, row.hash_size);
}

std::string_view AccountList::uuid(size_t i) const {
  const Row& row = rows_[i];
  return std::string_view(texts_).substr(row.offset + row.hash_size,
                                         row.uuid_size);
}

std::string_view AccountList::password(size_t i) const {
  const Row& row = rows_[i];
  return std::string_view(texts_).substr(
      row.offset + row.hash_size + row.uuid_size, row.password_size);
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
  return rows_.capacity() * sizeof(Row) + texts_.capacity();
}

absl::Status ParseAccounts(google::protobuf::io::ZeroCopyInputStream* input,
                           size_t size_hint, AccountList* list) {
  using google::protobuf::internal::WireFormatLite;
  // An account takes at least its hash on the wire plus some 20 bytes of
  // tags and other fields; its texts take less than its bytes there.
  list->Reserve(size_hint / 64, size_hint);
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
