/*
 * Builds a repeatable simulated node and measures what reaches it. MakeAccounts settles each
 * account's core, and the counting, checking and traffic functions use that index to pick the core
 * or counter, so they must get the same account list the cores were loaded from. StartCache serves
 * those accounts, StartCores opens the shared inbounds, and WriteConfig ties both together through
 * their targets and the inbound tags. AllPresent then compares what the cores hold with totals
 * derived from the list.
 */
#include "node.h"

#include <openssl/evp.h>

#include <boost/asio/ip/tcp.hpp>
#include <fstream>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "api/core/xray/api.h"

namespace bench {
namespace {

// EVP_Digest reports the length it wrote, 16 bytes for MD5, and only those are encoded, not the
// larger buffer. The result is 32 lowercase hex digits.
std::string Md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  return absl::BytesToHexString(
      std::string(reinterpret_cast<char*>(digest), size));
}

// The hash's digits as 8-4-4-4-12: a well-formed, distinct id.
std::string UuidOf(const std::string& hash) {
  // Needs all 32 digits: substr throws when its start lies past the end of the string.
  return absl::StrCat(hash.substr(0, 8), "-", hash.substr(8, 4), "-",
                      hash.substr(12, 4), "-", hash.substr(16, 4), "-",
                      hash.substr(20, 12));
}

constexpr int64_t kFirstPort = 1024;
constexpr size_t kPortRoom = 65535 - kFirstPort + 1;

// The port of the account of `rank` (node-wide or on its core): 0 once the
// ports from 1,024 up are all taken, as on a node with more accounts than
// a core has ports.
int64_t PortOf(size_t rank) {
  // Ranks count from 0: rank 64,511 gets port 65,535 and rank 64,512 gets 0.
  return rank < kPortRoom ? kFirstPort + static_cast<int64_t>(rank) : 0;
}

}  // namespace

std::vector<Account> MakeAccounts(size_t n) {
  std::vector<Account> accounts(n);
  // Advanced only when the node has more accounts than ports. With 64,513 accounts both cores
  // number their own from 1,024, so a port can occur once on each core.
  std::array<size_t, kCores> next_rank{};
  for (size_t i = 0; i < n; ++i) {
    Account& a = accounts[i];
    a.username = absl::StrCat("user", i);
    a.password = absl::StrCat("pass", i);
    const std::string hash = Md5Hex(a.username + ":" + a.password);
    // Must match the placement the agent uses, since AllPresent expects each core to hold exactly
    // the accounts assigned here.
    a.core = xray::Position(hash, kCores);
    a.account.set_hash(hash);
    a.account.set_state(true);
    a.account.set_is_booster(true);
    a.account.set_uuid(UuidOf(hash));
    a.account.set_password(a.password);
    a.account.set_port(PortOf(n <= kPortRoom ? i : next_rank[a.core]++));
  }
  return accounts;
}

std::array<size_t, kCores> PerCore(const std::vector<Account>& accounts) {
  std::array<size_t, kCores> counts{};
  for (const Account& a : accounts) ++counts[a.core];
  return counts;
}

std::array<size_t, kCores> OwnInbounds(const std::vector<Account>& accounts) {
  std::array<size_t, kCores> counts{};
  for (const Account& a : accounts) counts[a.core] += HasOwnInbound(a);
  return counts;
}

uint64_t AddRequests(const std::vector<Account>& accounts) {
  uint64_t total = 0;
  for (const Account& a : accounts) total += AddRequests(a);
  return total;
}

absl::StatusOr<std::unique_ptr<devcache::Server>> StartCache(
    const std::vector<Account>& accounts,
    std::optional<devcache::TLSFiles> tls) {
  devcache::Options options;
  options.tls = std::move(tls);
  auto cache = std::make_unique<devcache::Server>(options);
  // Filled before Start, so the first client already finds every account.
  for (const Account& a : accounts) cache->PutAccount(a.account);
  if (absl::Status status = cache->Start(); !status.ok()) return status;
  return cache;
}

absl::StatusOr<Cores> StartCores(coresim::Version version) {
  Cores cores;
  for (auto& core : cores) {
    coresim::Options options;
    // AllPresent counts on exactly these three inbounds, and WriteConfig hands the same tags to
    // the agent.
    options.inbounds = {{kTrojanTag, coresim::Protocol::kTrojan},
                        {kVlessTag, coresim::Protocol::kVless},
                        {kVmessTag, coresim::Protocol::kVmess}};
    options.record_limit = 0;
    options.version = version;
    core = std::make_unique<coresim::Server>(options);
    // An early return destroys the array and with it the cores created so far.
    if (absl::Status status = core->Start(); !status.ok()) return status;
  }
  return cores;
}

uint64_t Count(const Cores& cores, coresim::Method method) {
  uint64_t total = 0;
  for (const auto& core : cores) total += core->RequestCount(method);
  return total;
}

uint64_t Provisioning(const Cores& cores) {
  return Count(cores, coresim::Method::kAddInbound) +
         Count(cores, coresim::Method::kAlterInbound);
}

bool AllPresent(const Cores& cores, const std::vector<Account>& accounts) {
  const std::array<size_t, kCores> users = PerCore(accounts);
  const std::array<size_t, kCores> own = OwnInbounds(accounts);
  for (size_t i = 0; i < kCores; ++i) {
    coresim::Model& model = cores[i]->model();
    // The shared inbounds plus one inbound of its own per account that
    // has a port.
    if (model.Inbounds().size() != own[i] + 3) return false;
    // Presence is judged by totals. A core with 10 accounts, 8 of them with ports, must show 11
    // inbounds and 10 users under each shared tag.
    for (const char* tag : {kTrojanTag, kVlessTag, kVmessTag}) {
      if (model.Users(tag).size() != users[i]) return false;
    }
  }
  return true;
}

Bytes GiveTraffic(const Cores& cores, const std::vector<Account>& accounts,
                  int round) {
  // The counters are named straight: AddTraffic looks for the user in every
  // inbound, one per account, which is quadratic over a whole node.
  Bytes given(accounts.size());
  for (size_t i = 0; i < accounts.size(); ++i) {
    const Account& a = accounts[i];
    const auto rank = static_cast<int64_t>(i);
    // For rank 2 in round 1, up is 1,048,591 and down 2,097,181, together 3,145,772. Within a
    // round the sum grows by 20 per rank, so a mix-up between accounts shows.
    const int64_t up = (int64_t{1} << 20) + 7 * rank + round;
    const int64_t down = (int64_t{2} << 20) + 13 * rank + 3 * round;
    const std::string user = "user>>>" + a.account.hash() + ">>>traffic>>>";
    cores[a.core]->model().AddToCounter(user + "uplink", up);
    cores[a.core]->model().AddToCounter(user + "downlink", down);
    given[i] = up + down;
  }
  return given;
}

absl::StatusOr<std::string> WriteConfig(
    const std::string& dir, const std::string& cache, const Cores& cores,
    const std::string& listen, std::chrono::seconds interval, bool batch,
    const std::string& cache_tls) {
  const std::string path = dir + "/config.yaml";
  std::ofstream out(path);
  out << "core: xray\n"
      << "listen: " << listen << "\n"
      << "cache:\n  address: " << cache << "\n";
  // Has to follow the address directly, while the cache section is still open; the caller's lines
  // bring their own deeper indentation.
  if (!cache_tls.empty()) out << "  tls:\n" << cache_tls;
  out << "logger:\n  debug: false\n  encode: console\n  loglevel: info\n"
      << "inbounds:\n  shadowsocks: true\n  openvpn: true\n"
      << "  trojan: " << kTrojanTag << "\n  vless: " << kVlessTag
      << "\n  vmess: " << kVmessTag << "\n"
      << "endpoints:\n  core:\n";
  for (const auto& core : cores) out << "    - " << core->target() << "\n";
  out << "metrics:\n  trafficRatio: " << kTrafficRatio
      << "\n  updateInterval: " << interval.count() << "s\n";
  // Belongs to the metrics section, so it must stay right after updateInterval.
  if (batch) out << "  batchStats: true\n  resync: 1h\n";
  // Closing flushes the buffer first, so the test below catches a late write failure as well as a
  // failed open.
  out.close();
  if (!out) return absl::InternalError("cannot write " + path);
  return path;
}

absl::StatusOr<int> FreePort() {
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  ip::tcp::acceptor acceptor(io);
  boost::system::error_code error;
  acceptor.open(ip::tcp::v4(), error);
  // Port 0 lets the system choose. The acceptor closes on return, so the port is not reserved for
  // the caller.
  if (!error) acceptor.bind({ip::make_address("127.0.0.1"), 0}, error);
  if (error) return absl::InternalError("no free port: " + error.message());
  return acceptor.local_endpoint().port();
}

}  // namespace bench
