// Accounts for the devcache program: read from a YAML file, or made up in
// bulk for benchmarks.
//
// File form:
//   accounts:
//     - username: alice     # with password: hash = md5 hex of "alice:pw"
//       password: pw
//       state: true         # default true
//       port: 20001
//       uuid: "..."
//       is_booster: true
//       quota: 100          # MiB; absent means unlimited
//     - hash: 0123...       # or the hash itself
#ifndef TARN_TOOLS_DEVCACHE_ACCOUNTS_FILE_H_
#define TARN_TOOLS_DEVCACHE_ACCOUNTS_FILE_H_

#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "service.pb.h"

namespace devcache {

struct AccountEntry {
  proto::Account account;
  std::optional<double> quota_mib;
};

// 32 lower-case hex digits of MD5("username:password").
std::string AccountHash(const std::string& username,
                        const std::string& password);

// Parses the file; an error names the entry at fault. Nothing is partly
// loaded: an error returns no accounts.
absl::StatusOr<std::vector<AccountEntry>> LoadAccountsFile(
    const std::string& path);
absl::StatusOr<std::vector<AccountEntry>> ParseAccounts(
    const std::string& yaml);

// `n` accounts "user<i>" / "pass<i>", enabled, booster, no Shadowsocks port.
std::vector<AccountEntry> GenerateAccounts(size_t n);

}  // namespace devcache

#endif  // TARN_TOOLS_DEVCACHE_ACCOUNTS_FILE_H_
