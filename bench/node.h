// The simulated outside world of one node: N accounts, the development
// cache service holding them, and pairs of simulated cores with the shared
// Trojan, VLESS and VMess inbounds.
//
// Thread-safety: the accounts are immutable once made; the servers are
// thread-safe (see their headers).
#ifndef TARN_BENCH_NODE_H_
#define TARN_BENCH_NODE_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "coresim/coresim.h"
#include "devcache/devcache.h"
#include "service.pb.h"

namespace bench {

constexpr size_t kCores = 2;
constexpr char kTrojanTag[] = "trojan";
constexpr char kVlessTag[] = "vless";
constexpr char kVmessTag[] = "vmess";

// One account with the credentials its hash is made of.
struct Account {
  proto::Account account;
  std::string username;
  std::string password;
  size_t core = 0;  // the core that carries it
};

// N enabled accounts with well-formed ids. Shadowsocks ports run from
// 1,024 to 65,535: distinct across the node while N leaves room (up to
// 64,512 accounts), otherwise distinct on each core, where the accounts past
// a core's 64,512th get port 0 (no Shadowsocks inbound of their own).
std::vector<Account> MakeAccounts(size_t n);

// Whether the account has a Shadowsocks inbound of its own (a port).
inline bool HasOwnInbound(const Account& a) { return a.account.port() != 0; }

// The requests that add one account to its core: its own inbound, where it
// has a port, and a user in each of the three shared inbounds.
inline uint64_t AddRequests(const Account& a) {
  return HasOwnInbound(a) ? 4 : 3;
}
// Those of every account.
uint64_t AddRequests(const std::vector<Account>& accounts);

// How many accounts each core carries.
std::array<size_t, kCores> PerCore(const std::vector<Account>& accounts);
// How many of them have an inbound of their own.
std::array<size_t, kCores> OwnInbounds(const std::vector<Account>& accounts);

// A started development cache service holding `accounts`, unlimited.
// With `tls`, it serves TLS from those files.
absl::StatusOr<std::unique_ptr<devcache::Server>> StartCache(
    const std::vector<Account>& accounts,
    std::optional<devcache::TLSFiles> tls = std::nullopt);

// Two started, empty cores that record no requests, answering as Xray
// release `version`.
using Cores = std::array<std::unique_ptr<coresim::Server>, kCores>;
absl::StatusOr<Cores> StartCores(coresim::Version version = {});

// Requests of `method` received by both cores together.
uint64_t Count(const Cores& cores, coresim::Method method);
// AddInbound plus AlterInbound requests received by both cores.
uint64_t Provisioning(const Cores& cores);

// Whether every account is present on its core: its own inbound (where it
// has a port) and a user in each shared inbound.
bool AllPresent(const Cores& cores, const std::vector<Account>& accounts);

// The agent's metrics.trafficRatio: usage reported = bytes / MiB * ratio.
constexpr double kTrafficRatio = 1;

// Bytes per account, by its index in the account list.
using Bytes = std::vector<int64_t>;

// Counts traffic on every account's counters on its core, about 1 MiB up
// and 2 MiB down, an amount distinct per account and `round`, added to what
// the counters hold as a core adds what it carries. Returns the bytes added
// per account, so that what the agent reports can be checked against them.
Bytes GiveTraffic(const Cores& cores, const std::vector<Account>& accounts,
                  int round = 0);

// Writes the agent's configuration into `dir` and returns its path.
// `cache_tls`: lines of the cache.tls section ("    ca: PATH\n" ...), or
// empty for a plaintext link.
absl::StatusOr<std::string> WriteConfig(
    const std::string& dir, const std::string& cache, const Cores& cores,
    const std::string& listen, std::chrono::seconds interval,
    bool batch = false, const std::string& cache_tls = "");

// A loopback port that was free a moment ago.
absl::StatusOr<int> FreePort();

}  // namespace bench

#endif  // TARN_BENCH_NODE_H_
