/*
 * Builds account entries either from YAML text or from a counter. Loading reads the whole file,
 * hands the text to the parser, and puts the path in front of its error. The parser turns list
 * items into entries one at a time and gives up at the first bad one. Both sources derive login
 * hashes through the same function, so a generated account and a listed one with the same login
 * get the same hash.
 */
#include "devcache/accounts_file.h"

#include <openssl/evp.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "text/hex.h"

namespace devcache {

static std::string Md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  return text::LowerHex(digest, size);
}

std::string AccountHash(const std::string& username,
                        const std::string& password) {
  return Md5Hex(username + ":" + password);
}

static absl::StatusOr<AccountEntry> ParseEntry(const YAML::Node& node) {
  if (!node.IsMap()) return absl::InvalidArgumentError("not a mapping");
  AccountEntry entry;
  proto::Account& account = entry.account;
  const bool by_login = static_cast<bool>(node["username"]);
  // Equal flags mean that both keys are present or that neither is, and both cases are refused.
  if (by_login == static_cast<bool>(node["hash"])) {
    return absl::InvalidArgumentError("give either username or hash");
  }
  if (node["password"])
    account.set_password(node["password"].as<std::string>());
  if (by_login) {
    // The password must be set before this, as it is read back from the account. With none given,
    // "alice" hashes as "alice:".
    account.set_hash(
        AccountHash(node["username"].as<std::string>(), account.password()));
  } else {
    // Stored as written: neither its length nor its letter case is checked here.
    account.set_hash(node["hash"].as<std::string>());
  }
  account.set_state(node["state"] ? node["state"].as<bool>() : true);
  if (node["port"]) account.set_port(node["port"].as<int64_t>());
  if (node["uuid"]) account.set_uuid(node["uuid"].as<std::string>());
  if (node["is_booster"]) account.set_is_booster(node["is_booster"].as<bool>());
  if (node["quota"]) entry.quota_mib = node["quota"].as<double>();
  return entry;
}

absl::StatusOr<std::vector<AccountEntry>> ParseAccounts(
    const std::string& yaml) {
  std::vector<AccountEntry> entries;
  try {
    YAML::Node root = YAML::Load(yaml);
    YAML::Node list = root["accounts"];
    // A document without the key is a valid, empty list of accounts, not an error.
    if (!list) return entries;
    if (!list.IsSequence()) {
      return absl::InvalidArgumentError("accounts: not a list");
    }
    for (size_t i = 0; i < list.size(); ++i) {
      auto entry = ParseEntry(list[i]);
      if (!entry.ok()) {
        return absl::InvalidArgumentError(
            "accounts[" + std::to_string(i) +
            "]: " + std::string(entry.status().message()));
      }
      entries.push_back(*std::move(entry));
    }
  } catch (const YAML::Exception& e) {
    // Besides syntax errors, this takes the exceptions that as<>() throws in ParseEntry for a
    // value of the wrong type. Entries parsed before it are dropped.
    return absl::InvalidArgumentError(e.what());
  }
  return entries;
}

absl::StatusOr<std::vector<AccountEntry>> LoadAccountsFile(
    const std::string& path) {
  std::ifstream in(path);
  if (!in) return absl::NotFoundError("can not open " + path);
  std::stringstream text;
  text << in.rdbuf();
  auto entries = ParseAccounts(text.str());
  if (!entries.ok()) {
    return absl::InvalidArgumentError(path + ": " +
                                      std::string(entries.status().message()));
  }
  return entries;
}

// A stable UUID-shaped id made from `seed`.
static std::string MakeUuid(const std::string& seed) {
  // MD5 gives 32 hex digits, which the cuts at 0, 8, 12, 16 and 20 use up as groups of 8, 4, 4, 4
  // and 12.
  std::string hex = Md5Hex(seed);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) +
         "-" + hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

// Everything depends on the index alone, so repeated runs give the same accounts: number 7 has the
// hash of "user7:pass7". The quota stays unset.
std::vector<AccountEntry> GenerateAccounts(size_t n) {
  std::vector<AccountEntry> entries(n);
  for (size_t i = 0; i < n; ++i) {
    const std::string index = std::to_string(i);
    proto::Account& account = entries[i].account;
    account.set_password("pass" + index);
    account.set_hash(AccountHash("user" + index, account.password()));
    account.set_state(true);
    account.set_uuid(MakeUuid("uuid" + index));
    account.set_is_booster(true);
  }
  return entries;
}

}  // namespace devcache
