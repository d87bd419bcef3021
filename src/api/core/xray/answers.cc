#include "api/core/xray/answers.h"


namespace xray {
namespace {

constexpr absl::StatusCode kUnknown = absl::StatusCode::kUnknown;

// protobuf-go writes "proto:" followed by a space or, in some builds, a
// no-break space (U+00A0), to keep callers from matching its texts.
#define TARN_NBSP "\xc2\xa0"

constexpr KnownAnswer kAnswers[] = {
    // AlterInbound add of an e-mail the inbound holds (compared without
    // case). A Shadowsocks inbound takes a duplicate without a word.
    {kUnknown, "proxy/vless: User ", " already exists.", true,
     Meaning::kAlreadyPresent, "all"},
    {kUnknown, "proxy/vmess/inbound: User ", " already exists.", true,
     Meaning::kAlreadyPresent, "all"},
    {kUnknown, "proxy/trojan: User ", " already exists.", true,
     Meaning::kAlreadyPresent, "all"},
    {kUnknown, "proxy/shadowsocks_2022: User ", " already exists.", true,
     Meaning::kAlreadyPresent, "all"},
    // AddInbound of a tag the core holds: also after a failed listen,
    // which leaves the tag registered.
    {kUnknown, "app/proxyman/inbound: existing tag found: ", "", true,
     Meaning::kAlreadyPresent, "all"},
    // AlterInbound remove of an e-mail the inbound does not hold
    // (Shadowsocks names it lower-cased).
    {kUnknown, "proxy/vless: User ", " not found.", true,
     Meaning::kAlreadyAbsent, "all"},
    {kUnknown, "proxy/vmess/inbound: User ", " not found.", true,
     Meaning::kAlreadyAbsent, "all"},
    {kUnknown, "proxy/trojan: User ", " not found.", true,
     Meaning::kAlreadyAbsent, "all"},
    {kUnknown, "proxy/shadowsocks: User ", " not found.", true,
     Meaning::kAlreadyAbsent, "all"},
    // RemoveInbound of a tag the core does not hold.
    {kUnknown, "not enough information for making a decision", "", false,
     Meaning::kAlreadyAbsent, "1.8.1-1.8.16"},
    {kUnknown, "common: not enough information for making a decision", "",
     false, Meaning::kAlreadyAbsent, "1.8.17-"},
    // GetStats of a counter the core does not hold: a user without
    // traffic since it was added has none.
    {kUnknown, "app/stats/command: ", " not found.", true,
     Meaning::kCounterMissing, "1.8.1-25.6.8"},
    {absl::StatusCode::kNotFound, "", " not found.", true,
     Meaning::kCounterMissing, "25.7.23-"},
    // A payload type the core does not know: the operation or the account
    // is of a kind this release lacks. Not a user that is missing, however
    // much the newer wording reads like one.
    {kUnknown, "app/proxyman/command: unknown operation > Serial: Unknown type: ",
     "", true, Meaning::kUnknownType, "1.8.1-1.8.3"},
    {kUnknown,
     "app/proxyman/command: failed to parse user > Serial: Unknown type: ", "",
     true, Meaning::kUnknownType, "1.8.1-1.8.3"},
    {kUnknown, "app/proxyman/command: unknown operation > proto: not found",
     "", false, Meaning::kUnknownType, "1.8.4-"},
    {kUnknown,
     "app/proxyman/command: unknown operation > proto:" TARN_NBSP "not found",
     "", false, Meaning::kUnknownType, "1.8.4-"},
    {kUnknown, "app/proxyman/command: failed to parse user > proto: not found",
     "", false, Meaning::kUnknownType, "1.8.4-"},
    {kUnknown,
     "app/proxyman/command: failed to parse user > proto:" TARN_NBSP
     "not found",
     "", false, Meaning::kUnknownType, "1.8.4-"},
};

#undef TARN_NBSP

bool Matches(const KnownAnswer& answer, const absl::Status& status) {
  if (status.code() != answer.code) return false;
  const std::string_view text(status.message().data(),
                              status.message().size());
  const size_t fixed = answer.head.size() + answer.tail.size();
  if (answer.named ? text.size() <= fixed : text.size() != fixed) return false;
  return text.starts_with(answer.head) && text.ends_with(answer.tail);
}

}  // namespace

std::span<const KnownAnswer> KnownAnswers() { return kAnswers; }

Meaning MeaningOf(const absl::Status& status) {
  if (status.ok()) return Meaning::kOther;
  for (const KnownAnswer& answer : kAnswers) {
    if (Matches(answer, status)) return answer.meaning;
  }
  return Meaning::kOther;
}

}  // namespace xray
