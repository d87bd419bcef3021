/*
 * Checks the text made from a status: its message alone, without the code in front, or the code's
 * name when a failed status has no message.
 */
#include "logger/error_text.h"

#include "gtest/gtest.h"

namespace logger {
namespace {

// An OK status has no message either, yet gives "" and not a code name: the fallback is for
// failures only.
TEST(ErrorTextTest, MessageAloneOrTheCodeWhenThereIsNone) {
  static const struct {
    absl::Status status;
    const char* want;
  } cases[] = {
      // gRPC's own messages tell a deadline from an unreachable service.
      {absl::DeadlineExceededError("Deadline Exceeded"), "Deadline Exceeded"},
      {absl::UnavailableError("failed to connect to all addresses"),
       "failed to connect to all addresses"},
      {absl::UnavailableError("Socket closed"), "Socket closed"},
      {absl::CancelledError("CANCELLED"), "CANCELLED"},
      {absl::DeadlineExceededError(""), "DEADLINE_EXCEEDED"},
      {absl::UnavailableError(""), "UNAVAILABLE"},
      {absl::OkStatus(), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorText(c.status), c.want) << c.status;
  }
}

}  // namespace
}  // namespace logger
