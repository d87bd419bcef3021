// The simulated core's user managers: AlterInbound, traffic and inspection.
#include <algorithm>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "common/protocol/user.pb.h"
#include "coresim/answers.h"
#include "coresim/decode.h"
#include "coresim/ids.h"
#include "coresim/model.h"
#include "proxy/shadowsocks/config.pb.h"
#include "proxy/trojan/config.pb.h"
#include "proxy/vless/account.pb.h"
#include "proxy/vmess/account.pb.h"

namespace coresim {
namespace {

namespace command = xray::app::proxyman::command;

// What a core makes of an AddUserOperation before it looks at the inbound.
struct ParsedUser {
  // AddUser answers by kind: kMalformed at once, kError and kCrash only after the inbound has been
  // found. The fields below the text are meaningful only for kOk.
  enum Kind { kOk, kError, kCrash, kMalformed } kind = kOk;
  std::string text;  // the error or the fault
  Protocol protocol = Protocol::kNoUsers;
  std::string email;
  std::string account_type;
  std::string secret;  // the id or password the account carries
};

ParsedUser Failed(ParsedUser::Kind kind, std::string text) {
  ParsedUser failed;
  failed.kind = kind;
  failed.text = std::move(text);
  return failed;
}

// Returns the parsed user unchanged when its id is acceptable, otherwise a failure that replaces
// it. The package named here is the account's, so VMess passes "proxy/vmess" and not the longer
// name that UserPackage gives.
ParsedUser CheckId(const Version& version, const std::string& id,
                   const char* package, ParsedUser parsed) {
  std::string detail;
  const std::string prefix =
      absl::StrCat("app/proxyman/command: failed to parse user > ", package,
                   ": failed to parse ID > ");
  switch (ParseId(id, &detail)) {
    case IdVerdict::kOk:
      return parsed;
    case IdVerdict::kInvalid:
      return Failed(ParsedUser::kError, prefix + InvalidUuidText(version, id));
    case IdVerdict::kBadHex:
      return Failed(ParsedUser::kError, prefix + detail);
    case IdVerdict::kCrash:
      // Whether such an id brings the core down depends on the release. Where its parser does not
      // panic, the answer is the same as for any invalid id.
      if (!IdParserPanics(version)) {
        return Failed(ParsedUser::kError,
                      prefix + InvalidUuidText(version, id));
      }
      break;
  }
  return Failed(ParsedUser::kCrash,
                "a malformed UUID as " + std::string(package) + " id: " + id);
}

// Touches no model state, so it runs without the lock. The checks go from the outside in,
// operation, user, account, and the first that fails decides the result.
ParsedUser ParseUser(const Version& version,
                     const xray::common::serial::TypedMessage& typed) {
  command::AddUserOperation operation;
  if (std::optional<std::string> bad = Decode(typed, &operation)) {
    return Failed(ParsedUser::kMalformed, *bad);
  }
  if (!operation.has_user())
    return Failed(ParsedUser::kCrash, "a user-less add");
  const xray::common::protocol::User& user = operation.user();
  if (!user.has_account())
    return Failed(ParsedUser::kCrash, "an account-less user");
  const std::string& type = user.account().type();
  // The values follow the order in which the fields are declared; the protocol and secret are
  // filled in once the account type is matched.
  ParsedUser parsed{ParsedUser::kOk, "", Protocol::kNoUsers, user.email(),
                    type, ""};
  xray::proxy::vless::Account vless;
  xray::proxy::vmess::Account vmess;
  xray::proxy::trojan::Account trojan;
  xray::proxy::shadowsocks::Account shadowsocks;
  // Pairs each account message with its protocol. The pointers lead to the locals above, so
  // decoding through the table fills the variable that the secret is then read from.
  const std::pair<google::protobuf::Message*, Protocol> accounts[] = {
      {&vless, Protocol::kVless},
      {&vmess, Protocol::kVmess},
      {&trojan, Protocol::kTrojan},
      {&shadowsocks, Protocol::kShadowsocks}};
  for (auto [account, protocol] : accounts) {
    if (type != account->GetTypeName()) continue;
    if (std::optional<std::string> bad = Decode(user.account(), account)) {
      return Failed(ParsedUser::kMalformed, *bad);
    }
    parsed.protocol = protocol;
    parsed.secret = protocol == Protocol::kVless    ? vless.id()
                    : protocol == Protocol::kVmess  ? vmess.id()
                    : protocol == Protocol::kTrojan ? trojan.password()
                                                    : shadowsocks.password();
    // Only VLESS and VMess ids are parsed. Trojan and Shadowsocks passwords are taken as they
    // come, even when empty.
    if (protocol == Protocol::kVless) {
      return CheckId(version, vless.id(), "proxy/vless", parsed);
    }
    if (protocol == Protocol::kVmess) {
      return CheckId(version, vmess.id(), "proxy/vmess", parsed);
    }
    return parsed;
  }
  // A type that exists but is no account is a crash; one that the core has never heard of is an
  // ordinary error.
  if (KnownType(type))
    return Failed(ParsedUser::kCrash, type + " as an account");
  return Failed(ParsedUser::kError,
                "app/proxyman/command: failed to parse user > " +
                    UnknownTypeText(version, type));
}

}  // namespace

// The operation's type is looked at before the tag, so an unknown operation gets its own error
// even when the tag does not exist either.
grpc::Status Model::AlterInbound(const command::AlterInboundRequest& request) {
  if (!request.has_operation())
    return Fault("AlterInbound without operation", true);
  const xray::common::serial::TypedMessage& operation = request.operation();
  if (operation.type() == command::AddUserOperation().GetTypeName()) {
    return AddUser(request.tag(), operation);
  }
  if (operation.type() == command::RemoveUserOperation().GetTypeName()) {
    command::RemoveUserOperation remove;
    // A payload that does not decode is a fault whatever the tag, as it is for an add.
    if (std::optional<std::string> bad = Decode(operation, &remove)) {
      return Fault(*bad, false);
    }
    return RemoveUser(request.tag(), remove.email());
  }
  if (KnownType(operation.type())) {
    return Unknown("app/proxyman/command: not an inbound operation");
  }
  return Unknown("app/proxyman/command: unknown operation > " +
                 UnknownTypeText(version_, operation.type()));
}

// Sets the pointer only when it returns OK. It points into inbounds_, so it must not be used after
// mu_ is released, when another thread may remove the inbound.
grpc::Status Model::FindHolder(const std::string& tag, Inbound** inbound) {
  auto it = inbounds_.find(tag);
  if (it == inbounds_.end()) {
    return Unknown(
        absl::StrCat("app/proxyman/command: failed to get handler: ", tag,
                     " > app/proxyman/inbound: handler not "
                     "found: ",
                     tag));
  }
  if (it->second.protocol == Protocol::kNoUsers) {
    return Unknown("app/proxyman/command: proxy is not a UserManager");
  }
  *inbound = &it->second;
  return grpc::Status::OK;
}

// The order of the checks decides which error is seen. A VLESS user with a bad id sent to an
// unknown tag is answered with the missing handler, and even an account that would crash a core
// leaves no fault there, because the core would not have got as far as the user.
grpc::Status Model::AddUser(const std::string& tag,
                            const xray::common::serial::TypedMessage& typed) {
  ParsedUser parsed = ParseUser(version_, typed);
  if (parsed.kind == ParsedUser::kMalformed) return Fault(parsed.text, false);
  // Carries the text out of the locked block, since Fault takes the same mutex and would deadlock
  // inside it.
  std::string crash;
  {
    std::lock_guard lock(mu_);
    Inbound* inbound = nullptr;
    if (grpc::Status status = FindHolder(tag, &inbound); !status.ok()) {
      return status;
    }
    if (parsed.kind == ParsedUser::kError) return Unknown(parsed.text);
    if (parsed.kind == ParsedUser::kCrash) {
      crash = parsed.text;
    } else if (parsed.protocol != inbound->protocol) {
      // The account itself was fine, but a Trojan account sent to a VMess inbound, for example,
      // still counts as a crash.
      crash = absl::StrCat(parsed.account_type, " sent to inbound ", tag,
                           " of another protocol");
    } else if (!parsed.email.empty()) {
      // Only users with an email are stored. One without is answered OK but appears in neither
      // Users nor Secret.
      std::string key = absl::AsciiStrToLower(parsed.email);
      // Shadowsocks makes no check for duplicates. Adding "bob" after "Bob" is refused on a Trojan
      // inbound, while on a Shadowsocks one it replaces the entry, both the secret and the
      // spelling of the email.
      bool checks = inbound->protocol != Protocol::kShadowsocks;
      if (checks && inbound->users.count(key) > 0) {
        return Unknown(absl::StrCat(UserPackage(inbound->protocol), ": User ",
                                    parsed.email, " already exists."));
      }
      inbound->users[key] =
          User{parsed.email, parsed.account_type, parsed.secret};
    }
  }
  if (!crash.empty()) return Fault(crash, true);
  return grpc::Status::OK;
}

// Leaves the user's counters in place, so traffic counted so far can still be read after the
// removal.
grpc::Status Model::RemoveUser(const std::string& tag,
                               const std::string& email) {
  std::lock_guard lock(mu_);
  Inbound* inbound = nullptr;
  if (grpc::Status status = FindHolder(tag, &inbound); !status.ok()) {
    return status;
  }
  const char* package = UserPackage(inbound->protocol);
  if (email.empty())
    return Unknown(absl::StrCat(package, ": Email must not be empty."));
  std::string key = absl::AsciiStrToLower(email);
  // The erase is also the lookup: it returns 0 when the key was absent, and nothing has changed in
  // that case.
  if (inbound->users.erase(key) == 0) {
    // Shadowsocks names the lower-cased email in its error, the others the email as sent: for
    // "Bob" the text has "User bob" or "User Bob".
    bool lower = inbound->protocol == Protocol::kShadowsocks;
    return Unknown(
        absl::StrCat(package, ": User ", lower ? key : email, " not found."));
  }
  return grpc::Status::OK;
}

// Finds the user whatever the case of the email. None means that the inbound or the user is
// missing; a user with an empty secret gives an empty string instead.
std::optional<std::string> Model::Secret(const std::string& tag,
                                         const std::string& email) const {
  std::lock_guard lock(mu_);
  auto it = inbounds_.find(tag);
  if (it == inbounds_.end()) return std::nullopt;
  auto user = it->second.users.find(absl::AsciiStrToLower(email));
  if (user == it->second.users.end()) return std::nullopt;
  return user->second.secret;
}

std::vector<uint32_t> Model::Ports(const std::string& tag) const {
  std::lock_guard lock(mu_);
  auto it = inbounds_.find(tag);
  // Also empty for a configured inbound, and for one whose registration failed on a taken port.
  return it == inbounds_.end() ? std::vector<uint32_t>{} : it->second.ports;
}

std::optional<xray::transport::internet::StreamConfig> Model::Stream(
    const std::string& tag) const {
  std::lock_guard lock(mu_);
  auto it = inbounds_.find(tag);
  if (it == inbounds_.end()) return std::nullopt;
  // A copy, so the caller can keep it after the lock is gone or the inbound is removed.
  return it->second.stream;
}

std::optional<Protocol> Model::InboundProtocol(const std::string& tag) const {
  std::lock_guard lock(mu_);
  auto it = inbounds_.find(tag);
  if (it == inbounds_.end()) return std::nullopt;
  return it->second.protocol;
}

std::vector<std::string> Model::Inbounds() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> tags;
  for (const auto& [tag, inbound] : inbounds_) tags.push_back(tag);
  // The map has no fixed order; sorting gives callers a stable list to compare.
  std::sort(tags.begin(), tags.end());
  return tags;
}

std::vector<std::string> Model::Users(const std::string& tag) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> emails;
  auto it = inbounds_.find(tag);
  if (it == inbounds_.end()) return emails;
  for (const auto& [key, user] : it->second.users) emails.push_back(user.email);
  // Sorts by bytes, so capitals come before small letters: "Zoe" before "adam".
  std::sort(emails.begin(), emails.end());
  return emails;
}

bool Model::AddTraffic(const std::string& email, int64_t uplink,
                       int64_t downlink) {
  std::lock_guard lock(mu_);
  std::string key = absl::AsciiStrToLower(email);
  // Stops at the first inbound that holds the email, so traffic is counted once even if several
  // do.
  for (const auto& [tag, inbound] : inbounds_) {
    auto it = inbound.users.find(key);
    if (it == inbound.users.end()) continue;
    // The counter takes the spelling the user was added with, not the one passed in. With "Bob"
    // stored, a call for "bob" adds to "user>>>Bob>>>traffic>>>uplink".
    const std::string& name = it->second.email;
    counters_["user>>>" + name + ">>>traffic>>>uplink"] += uplink;
    counters_["user>>>" + name + ">>>traffic>>>downlink"] += downlink;
    return true;
  }
  return false;
}

// Overwrites the value or creates the counter, without asking whether a user of that name exists.
void Model::SetCounter(const std::string& name, int64_t value) {
  std::lock_guard lock(mu_);
  counters_[name] = value;
}

void Model::AddToCounter(const std::string& name, int64_t amount) {
  std::lock_guard lock(mu_);
  counters_[name] += amount;
}

std::optional<int64_t> Model::Counter(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = counters_.find(name);
  // None means that the counter was never created or was dropped by Reset; one that a stats
  // request has reset gives 0.
  if (it == counters_.end()) return std::nullopt;
  return it->second;
}

}  // namespace coresim
