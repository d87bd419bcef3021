#include "cache/client/account_list.h"

#include <algorithm>
#include <initializer_list>
#include <tuple>

#include "rpc/records.h"
#include "text/hex.h"

namespace client {

namespace {

// A record's first byte.
constexpr uint8_t kHashBytes = 1;  // the hash is kept as its 16 bytes
// Each flag is a bit of its own, so hash and uuid are packed independently: one may be bytes while
// the other stays text.
constexpr uint8_t kUuidBytes = 2;  // the uuid is kept as its 16 bytes
constexpr uint8_t kState = 4;
constexpr uint8_t kBooster = 8;

// A varint carries seven bits a byte: nine bytes hold 63 bits, so a full 64-bit value needs a
// tenth.
constexpr size_t kMaxVarint = 10;

// The bytes of `text` read two digits at a time, the dashes at `dashes`
// (ascending) skipped; false unless `text` is exactly that, in lower case.
bool ReadBytes(std::string_view text, std::initializer_list<size_t> dashes,
               uint8_t out[16]) {
  // The exact length also keeps `text[i + 1]` in range below: the digit groups all have even
  // length, so a pair never runs over a dash or the end.
  if (text.size() != 32 + dashes.size()) return false;
  auto dash = dashes.begin();
  size_t k = 0;
  for (size_t i = 0; i < text.size();) {
    if (dash != dashes.end() && i == *dash) {
      if (text[i] != '-') return false;
      ++dash;
      ++i;
      continue;
    }
    const int high = text::LowerHexValue(text[i]);
    const int low = text::LowerHexValue(text[i + 1]);
    if (high < 0 || low < 0) return false;
    out[k++] = static_cast<uint8_t>(high << 4 | low);
    i += 2;
  }
  return true;
}

// The 16 bytes at `bytes` written out as ReadBytes reads them.
size_t WriteBytes(const char* bytes, std::initializer_list<size_t> dashes,
                  char* out) {
  auto dash = dashes.begin();
  size_t n = 0;
  for (size_t k = 0; k < 16; ++k) {
    // `n` counts characters written, dashes included: after four bytes it is 8, where a UUID's
    // first dash goes. The result is 32 or 36 characters, which `Text::written_` must be able to
    // hold.
    if (dash != dashes.end() && n == *dash) {
      out[n++] = '-';
      ++dash;
    }
    const auto byte = static_cast<uint8_t>(bytes[k]);
    out[n++] = text::LowerHexDigit(byte >> 4);
    out[n++] = text::LowerHexDigit(byte);
  }
  return n;
}

constexpr std::initializer_list<size_t> kHashDashes = {};
constexpr std::initializer_list<size_t> kUuidDashes = {8, 13, 18, 23};

// Low seven bits first, with the top bit set on each byte but the last: 300 becomes AC 02.
char* WriteVarint(uint64_t value, char* out) {
  while (value >= 0x80) {
    *out++ = static_cast<char>(value | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<char>(value);
  return out;
}

// Has no end to check against, so `*in` must stand on a varint that WriteVarint made. AC 02 gives
// 0x2C + (2 << 7) = 300.
uint64_t ReadVarint(const char** in) {
  uint64_t value = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<uint8_t>(*(*in)++);
    value |= uint64_t{byte & 0x7fu} << shift;
    if (byte < 0x80) return value;
  }
}

// A text as its size and bytes.
char* WriteText(std::string_view text, char* out) {
  out = WriteVarint(text.size(), out);
  return std::copy(text.begin(), text.end(), out);
}

std::string_view ReadText(const char** in) {
  const size_t size = ReadVarint(in);
  std::string_view text(*in, size);
  *in += size;
  return text;
}

}  // namespace

// The pointers lead into the record itself, so they hold only as long as the list's blocks. The
// flags tell whether `hash` and `uuid` point at raw bytes or at text.
struct AccountList::Fields {
  uint8_t flags = 0;
  int64_t port = 0;
  const char* hash = nullptr;  // 16 bytes, or the text
  size_t hash_size = 0;
  const char* uuid = nullptr;
  size_t uuid_size = 0;
  std::string_view password;
};

// A view into the other object's own buffer must be aimed at this one's copy; a memberwise copy
// would leave it dangling once `other` is gone.
AccountList::Text& AccountList::Text::operator=(const Text& other) {
  if (other.view_.data() == other.written_) {
    std::copy(other.written_, other.written_ + sizeof written_, written_);
    view_ = std::string_view(written_, other.view_.size());
  } else {
    view_ = other.view_;
  }
  return *this;
}

AccountList::AccountList(const std::vector<proto::Account>& accounts) {
  for (const proto::Account& account : accounts) Add(account);
}

char* AccountList::Place(size_t size) {
  // The empty test matters beyond the first record: a moved-from list still has its old
  // `block_size_` and `used_`, but no block behind them. The unused tail of a full block is given
  // up, since moving records would break the pointers in `records_`.
  if (blocks_.empty() || block_size_ - used_ < size) {
    // A record longer than a block gets a block of its own size.
    block_size_ = std::max(kBlock, size);
    blocks_.push_back(std::make_unique<char[]>(block_size_));
    used_ = 0;
  }
  char* at = blocks_.back().get() + used_;
  used_ += size;
  return at;
}

void AccountList::Add(const proto::Account& account) {
  uint8_t hash[16], uuid[16];
  uint8_t flags = 0;
  if (ReadBytes(account.hash(), kHashDashes, hash)) flags |= kHashBytes;
  if (ReadBytes(account.uuid(), kUuidDashes, uuid)) flags |= kUuidBytes;
  if (account.state()) flags |= kState;
  if (account.is_booster()) flags |= kBooster;
  // At most: the flags, the port, and three texts with their sizes.
  const size_t most = 1 + 4 * kMaxVarint + account.hash().size() +
                      account.uuid().size() + account.password().size();
  // With a packed hash and uuid, `most` is 1 + 40 + 32 + 36 = 109 plus the password, so passwords
  // up to 147 bytes need no heap buffer.
  char buffer[256];
  std::unique_ptr<char[]> large;
  char* start = buffer;
  if (most > sizeof buffer) {
    large = std::make_unique<char[]>(most);
    start = large.get();
  }
  char* out = start;
  *out++ = static_cast<char>(flags);
  // A negative port goes through as a large unsigned value of ten bytes, and Read casts it back.
  out = WriteVarint(static_cast<uint64_t>(account.port()), out);
  out = flags & kHashBytes ? std::copy(hash, hash + 16, out)
                           : WriteText(account.hash(), out);
  out = flags & kUuidBytes ? std::copy(uuid, uuid + 16, out)
                           : WriteText(account.uuid(), out);
  out = WriteText(account.password(), out);
  // Only now is the real size known: port 443 and a 16-character password give 1 + 2 + 16 + 16 + 1
  // + 16 = 52 bytes.
  const size_t size = static_cast<size_t>(out - start);
  char* record = Place(size);
  std::copy(start, out, record);
  records_.push_back(record);
}

// `i` is not checked and must be below size(). Fields vary in length, so even the password is
// reached only by stepping over those before it.
AccountList::Fields AccountList::Read(size_t i) const {
  Fields fields;
  const char* in = records_[i];
  fields.flags = static_cast<uint8_t>(*in++);
  fields.port = static_cast<int64_t>(ReadVarint(&in));
  for (auto [flag, text, size] :
       {std::tuple{kHashBytes, &fields.hash, &fields.hash_size},
        std::tuple{kUuidBytes, &fields.uuid, &fields.uuid_size}}) {
    if (fields.flags & flag) {
      *text = in;
      *size = 16;
      in += 16;
    } else {
      const std::string_view read = ReadText(&in);
      *text = read.data();
      *size = read.size();
    }
  }
  fields.password = ReadText(&in);
  return fields;
}

// The result may view its own buffer; if the return copies it, Text's assignment aims the view
// anew.
AccountList::Text AccountList::Written(const char* at, size_t size,
                                       bool bytes,
                                       std::initializer_list<size_t> dashes) {
  Text text;
  text.view_ = bytes ? std::string_view(text.written_,
                                        WriteBytes(at, dashes, text.written_))
                     : std::string_view(at, size);
  return text;
}

AccountList::Text AccountList::hash(size_t i) const {
  const Fields fields = Read(i);
  return Written(fields.hash, fields.hash_size, fields.flags & kHashBytes,
                 kHashDashes);
}

AccountList::Text AccountList::uuid(size_t i) const {
  const Fields fields = Read(i);
  return Written(fields.uuid, fields.uuid_size, fields.flags & kUuidBytes,
                 kUuidDashes);
}

// Unlike a packed hash or uuid, this is a view into the record, so it must not outlive the list's
// blocks.
std::string_view AccountList::password(size_t i) const {
  return Read(i).password;
}

int64_t AccountList::port(size_t i) const { return Read(i).port; }

bool AccountList::state(size_t i) const { return Read(i).flags & kState; }

bool AccountList::is_booster(size_t i) const {
  return Read(i).flags & kBooster;
}

proto::Account AccountList::Account(size_t i) const {
  const Fields fields = Read(i);
  proto::Account account;
  // The temporary Text lives until the end of the statement, long enough for the string to copy
  // from it.
  account.set_hash(std::string(Written(fields.hash, fields.hash_size,
                                       fields.flags & kHashBytes, kHashDashes)
                                   .view()));
  account.set_state(fields.flags & kState);
  account.set_port(fields.port);
  account.set_uuid(std::string(Written(fields.uuid, fields.uuid_size,
                                       fields.flags & kUuidBytes, kUuidDashes)
                                   .view()));
  account.set_password(std::string(fields.password));
  account.set_is_booster(fields.flags & kBooster);
  return account;
}

size_t AccountList::MemoryBytes() const {
  size_t bytes = records_.size() * sizeof(const char*);
  for (size_t i = 0; i < blocks_.size(); ++i) {
    bytes += i + 1 == blocks_.size() ? block_size_ : kBlock;
  }
  return bytes;
}

absl::Status ParseAccounts(google::protobuf::io::ZeroCopyInputStream* input,
                           AccountList* list) {
  proto::Account account;  // one at a time
  if (!rpc::ForEachRecord(input, proto::Accounts::kAccountsFieldNumber,
                          &account, [&] { list->Add(account); })) {
    return absl::InternalError("failed to parse the account list");
  }
  return absl::OkStatus();
}

}  // namespace client
