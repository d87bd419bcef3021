// The file's layout, version 3 (version 1 ends before the held accounts,
// version 2 before the reports sent):
//   magic "TARNSTAT" (8 bytes), format version (u32), payload length (u64),
//   CRC-32 of the payload (u32), then the payload:
//   sessions: count, then per session: name, since seconds (zigzag),
//     since nanos, sent (f64), received (f64);
//   accounts, then users: count, then per entry: key, bytes (f64), since
//     (zigzag, ms since the Unix epoch);
//   held accounts: count, then per account: its hash;
//   reports sent to accounts, then to users: as the pending entries;
//   counters: count of cores, then per core: its name, a count, then per
//     counter: key, value (zigzag).
// Integers are little-endian; counts, lengths and the varint fields are
// LEB128; texts are a length and their bytes.
#include <array>
#include <bit>
#include <cstring>

#include "absl/strings/str_cat.h"
#include "state/state.h"

namespace state {
namespace {

constexpr std::string_view kMagic = "TARNSTAT";
constexpr size_t kHeaderSize = 8 + 4 + 8 + 4;

// CRC-32 (IEEE 802.3, reflected), one table lookup per byte.
uint32_t Crc32(std::string_view bytes) {
  static const std::array<uint32_t, 256> kTable = [] {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    return table;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) crc = kTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

class Writer {
 public:
  void Fixed(uint64_t value, int size) {
    for (int i = 0; i < size; ++i) out_.push_back(char(value >> (8 * i)));
  }
  void Varint(uint64_t value) {
    for (; value >= 0x80; value >>= 7) out_.push_back(char(value | 0x80));
    out_.push_back(char(value));
  }
  void Signed(int64_t value) {
    Varint((static_cast<uint64_t>(value) << 1) ^
           static_cast<uint64_t>(value >> 63));
  }
  void Double(double value) { Fixed(std::bit_cast<uint64_t>(value), 8); }
  void Text(std::string_view text) {
    Varint(text.size());
    out_.append(text);
  }
  std::string& out() { return out_; }

 private:
  std::string out_;
};

// Reads the payload; every read checks the bytes left and fails for good
// once one falls short.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool ok() const { return ok_; }
  bool done() const { return in_.empty(); }

  uint64_t Fixed(int size) {
    if (!Need(size)) return 0;
    uint64_t value = 0;
    for (int i = 0; i < size; ++i) {
      value |= uint64_t{static_cast<unsigned char>(in_[i])} << (8 * i);
    }
    in_.remove_prefix(size);
    return value;
  }
  uint64_t Varint() {
    uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (!Need(1)) return 0;
      const auto byte = static_cast<unsigned char>(in_[0]);
      in_.remove_prefix(1);
      value |= uint64_t{byte & 0x7Fu} << shift;
      if ((byte & 0x80) == 0) return value;
    }
    ok_ = false;
    return 0;
  }
  int64_t Signed() {
    const uint64_t v = Varint();
    return static_cast<int64_t>((v >> 1) ^ (~(v & 1) + 1));
  }
  double Double() { return std::bit_cast<double>(Fixed(8)); }
  std::string Text() {
    const uint64_t size = Varint();
    if (!Need(size)) return {};
    std::string text(in_.substr(0, size));
    in_.remove_prefix(size);
    return text;
  }
  // A count of records that each take at least `min_size` bytes; one that
  // the bytes left cannot hold is corrupt (and never reserved for).
  uint64_t Count(size_t min_size) {
    const uint64_t count = Varint();
    if (count > in_.size() / min_size) ok_ = false;
    return ok_ ? count : 0;
  }

 private:
  bool Need(uint64_t size) {
    if (ok_ && in_.size() >= size) return true;
    ok_ = false;
    return false;
  }
  std::string_view in_;
  bool ok_ = true;
};

void PutPending(Writer& w, const std::vector<Pending>& entries) {
  w.Varint(entries.size());
  for (const Pending& p : entries) {
    w.Text(p.key);
    w.Double(p.bytes);
    w.Signed(p.since_unix_ms);
  }
}

void GetPending(Reader& r, std::vector<Pending>* entries) {
  const uint64_t count = r.Count(1 + 8 + 1);
  entries->reserve(count);
  for (uint64_t i = 0; i < count && r.ok(); ++i) {
    Pending p;
    p.key = r.Text();
    p.bytes = r.Double();
    p.since_unix_ms = r.Signed();
    entries->push_back(std::move(p));
  }
}

void GetCounters(Reader& r, std::vector<CoreCounters>* cores) {
  const uint64_t count = r.Count(1 + 1);
  cores->reserve(count);
  for (uint64_t i = 0; i < count && r.ok(); ++i) {
    CoreCounters core;
    core.core = r.Text();
    const uint64_t counters = r.Count(1 + 1);
    core.counters.reserve(counters);
    for (uint64_t k = 0; k < counters && r.ok(); ++k) {
      Counter c;
      c.key = r.Text();
      c.value = r.Signed();
      core.counters.push_back(std::move(c));
    }
    cores->push_back(std::move(core));
  }
}

absl::Status Corrupt(std::string_view what) {
  return absl::DataLossError("corrupt: " + std::string(what));
}

}  // namespace

std::string Encode(const State& state) {
  Writer payload;
  payload.Varint(state.sessions.size());
  for (const Session& s : state.sessions) {
    payload.Text(s.name);
    payload.Signed(s.since_seconds);
    payload.Varint(static_cast<uint32_t>(s.since_nanos));
    payload.Double(s.sent);
    payload.Double(s.received);
  }
  PutPending(payload, state.accounts);
  PutPending(payload, state.users);
  payload.Varint(state.held.size());
  for (const std::string& hash : state.held) payload.Text(hash);
  PutPending(payload, state.sent_accounts);
  PutPending(payload, state.sent_users);
  payload.Varint(state.counters.size());
  for (const CoreCounters& core : state.counters) {
    payload.Text(core.core);
    payload.Varint(core.counters.size());
    for (const Counter& c : core.counters) {
      payload.Text(c.key);
      payload.Signed(c.value);
    }
  }

  Writer file;
  file.out().reserve(kHeaderSize + payload.out().size());
  file.out().append(kMagic);
  file.Fixed(kFormatVersion, 4);
  file.Fixed(payload.out().size(), 8);
  file.Fixed(Crc32(payload.out()), 4);
  file.out().append(payload.out());
  return std::move(file.out());
}

absl::StatusOr<State> Decode(std::string_view bytes) {
  if (bytes.empty()) return absl::DataLossError("empty");
  if (kMagic.substr(0, bytes.size()) != bytes.substr(0, kMagic.size())) {
    return absl::DataLossError("not a state file");
  }
  if (bytes.size() < kHeaderSize) return absl::DataLossError("truncated");
  Reader header(bytes.substr(kMagic.size(), kHeaderSize - kMagic.size()));
  const uint64_t version = header.Fixed(4);
  const uint64_t length = header.Fixed(8);
  const uint64_t crc = header.Fixed(4);
  if (version > kFormatVersion) {
    return absl::FailedPreconditionError(
        absl::StrCat("format version ", version,
                     " is newer than this build reads (", kFormatVersion, ")"));
  }
  if (version == 0) return Corrupt("format version 0");
  const std::string_view payload = bytes.substr(kHeaderSize);
  if (payload.size() < length) return absl::DataLossError("truncated");
  if (payload.size() > length) return Corrupt("bytes after the end");
  if (Crc32(payload) != crc) return absl::DataLossError("checksum mismatch");

  State state;
  Reader r(payload);
  const uint64_t sessions = r.Count(1 + 1 + 1 + 8 + 8);
  state.sessions.reserve(sessions);
  for (uint64_t i = 0; i < sessions && r.ok(); ++i) {
    Session s;
    s.name = r.Text();
    s.since_seconds = r.Signed();
    const uint64_t nanos = r.Varint();
    if (nanos >= 1'000'000'000) return Corrupt("nanoseconds out of range");
    s.since_nanos = static_cast<int32_t>(nanos);
    s.sent = r.Double();
    s.received = r.Double();
    state.sessions.push_back(std::move(s));
  }
  GetPending(r, &state.accounts);
  GetPending(r, &state.users);
  if (version >= 2) {
    const uint64_t held = r.Count(1);
    state.held.reserve(held);
    for (uint64_t i = 0; i < held && r.ok(); ++i) state.held.push_back(r.Text());
  }
  if (version >= 3) {
    GetPending(r, &state.sent_accounts);
    GetPending(r, &state.sent_users);
    GetCounters(r, &state.counters);
  }
  if (!r.ok()) return Corrupt("records overrun the payload");
  if (!r.done()) return Corrupt("bytes after the records");
  return state;
}

}  // namespace state
