// Every wording of a core's answer that the driver reads, as the releases
// from 1.8.1 on give it, and near texts that must not be read so.
#include "api/core/xray/answers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace xray {
namespace {

// A Go gRPC server sends a plain error with the code kUnknown, which is why the core's texts
// mostly come with it.
absl::Status Unknown(const std::string& text) {
  return absl::Status(absl::StatusCode::kUnknown, text);
}

// The no-break space U+00A0 in UTF-8. The Go protobuf library may write it after "proto:" where a
// plain space would stand, so those wordings need a row for either spelling.
const std::string kNbsp = "\xc2\xa0";

struct Case {
  absl::Status status;
  Meaning meaning;
};

// One case per row of the table, in its order.
std::vector<Case> RowCases() {
  // The test pairs these with KnownAnswers() by index, so a row added, dropped or moved there
  // needs the same change here. The trojan sample spells its name 0A1B, so the letter case of a
  // name must not matter.
  return {
      {Unknown("proxy/vless: User 0a1b already exists."),
       Meaning::kAlreadyPresent},
      {Unknown("proxy/vmess/inbound: User 0a1b already exists."),
       Meaning::kAlreadyPresent},
      {Unknown("proxy/trojan: User 0A1B already exists."),
       Meaning::kAlreadyPresent},
      {Unknown("proxy/shadowsocks_2022: User 0a1b already exists."),
       Meaning::kAlreadyPresent},
      {Unknown("app/proxyman/inbound: existing tag found: 0a1b"),
       Meaning::kAlreadyPresent},
      {Unknown("proxy/vless: User 0a1b not found."), Meaning::kAlreadyAbsent},
      {Unknown("proxy/vmess/inbound: User 0a1b not found."),
       Meaning::kAlreadyAbsent},
      {Unknown("proxy/trojan: User 0a1b not found."), Meaning::kAlreadyAbsent},
      {Unknown("proxy/shadowsocks: User 0a1b not found."),
       Meaning::kAlreadyAbsent},
      {Unknown("not enough information for making a decision"),
       Meaning::kAlreadyAbsent},
      {Unknown("common: not enough information for making a decision"),
       Meaning::kAlreadyAbsent},
      {Unknown("app/stats/command: user>>>0a1b>>>traffic>>>uplink not found."),
       Meaning::kCounterMissing},
      {absl::NotFoundError("user>>>0a1b>>>traffic>>>downlink not found."),
       Meaning::kCounterMissing},
      {Unknown("app/proxyman/command: unknown operation > Serial: Unknown "
               "type: xray.app.proxyman.command.Nope"),
       Meaning::kUnknownType},
      {Unknown("app/proxyman/command: failed to parse user > Serial: Unknown "
               "type: xray.proxy.vless.Nope"),
       Meaning::kUnknownType},
      {Unknown("app/proxyman/command: unknown operation > proto: not found"),
       Meaning::kUnknownType},
      {Unknown("app/proxyman/command: unknown operation > proto:" + kNbsp +
               "not found"),
       Meaning::kUnknownType},
      {Unknown("app/proxyman/command: failed to parse user > proto: not found"),
       Meaning::kUnknownType},
      {Unknown("app/proxyman/command: failed to parse user > proto:" + kNbsp +
               "not found"),
       Meaning::kUnknownType},
  };
}

// Sample i is held against row i by code and meaning, then MeaningOf gets the status alone, with
// no hint of the row. A row that takes another's wording for something else shows up here.
TEST(AnswersTest, EachRowReadsItsOwnWording) {
  const std::vector<Case> cases = RowCases();
  // Stops the test on a mismatch, because the loop indexes both lists with the same i and would
  // run past the end of a shorter table.
  ASSERT_EQ(cases.size(), KnownAnswers().size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const KnownAnswer& row = KnownAnswers()[i];
    SCOPED_TRACE(cases[i].status.ToString());
    EXPECT_EQ(row.meaning, cases[i].meaning);
    EXPECT_EQ(cases[i].status.code(), row.code);
    EXPECT_EQ(MeaningOf(cases[i].status), cases[i].meaning);
    // The three helpers must agree with MeaningOf, each true for its own meaning only.
    // kUnknownType has no helper here, so on its rows all three must say false.
    EXPECT_EQ(SaysAlreadyPresent(cases[i].status),
              cases[i].meaning == Meaning::kAlreadyPresent);
    EXPECT_EQ(SaysAlreadyAbsent(cases[i].status),
              cases[i].meaning == Meaning::kAlreadyAbsent);
    EXPECT_EQ(SaysCounterMissing(cases[i].status),
              cases[i].meaning == Meaning::kCounterMissing);
  }
}

// A text counts only whole and only with its code, so an empty name, an x in front, a ! behind or
// another code is enough to lose the meaning. The last sample ends in "proto: not found" like two
// of the rows, yet it speaks of the stream config and not of the operation or the user, so the
// ending alone must not decide.
TEST(AnswersTest, NearTextsAndOtherCodesMeanNothing) {
  const absl::Status cases[] = {
      absl::OkStatus(),
      // A missing inbound says nothing of the user.
      Unknown("app/proxyman/command: failed to get handler: vless > "
              "app/proxyman/inbound: handler not found: vless"),
      Unknown("app/proxyman/inbound: failed to listen TCP on 1080 > bind: "
              "address already in use"),
      Unknown("app/proxyman/command: proxy is not a UserManager"),
      Unknown("proxy/vless: Email must not be empty."),
      // A name is needed where the wording has one.
      Unknown("proxy/vless: User  already exists."),
      Unknown("app/proxyman/inbound: existing tag found: "),
      // The exact texts, with something around them.
      Unknown("xnot enough information for making a decision"),
      Unknown("not enough information for making a decision."),
      Unknown("app/proxyman/command: failed to parse user > proto: not found!"),
      // The same words with another code are not the core's answer.
      absl::UnavailableError("proxy/vless: User 0a1b already exists."),
      absl::DeadlineExceededError("proxy/vless: User 0a1b not found."),
      absl::NotFoundError("app/proxyman/inbound: existing tag found: 0a1b"),
      absl::UnknownError("user>>>0a1b>>>traffic>>>uplink not found."),
      absl::NotFoundError("not enough information for making a decision"),
      // A stream the core could not read is a failure to report.
      Unknown("app/proxyman/inbound: failed to parse stream config > proto: "
              "not found"),
  };
  // kOther also covers OkStatus, so a caller must test ok() before it takes kOther for a failure.
  for (const absl::Status& status : cases) {
    SCOPED_TRACE(status.ToString());
    EXPECT_EQ(MeaningOf(status), Meaning::kOther);
  }
}

}  // namespace
}  // namespace xray
