// What a core's failed answers mean, for every Xray release from 1.8.1 on.
// The texts changed over the releases (a "common: " prefix here, a status
// code there), so each meaning has a row per wording; the table is the one
// place that knows them.
#ifndef TARN_API_CORE_XRAY_ANSWERS_H_
#define TARN_API_CORE_XRAY_ANSWERS_H_

#include <span>
#include <string_view>

#include "absl/status/status.h"

namespace xray {

enum class Meaning {
  kOther,           // a failure to report as it is
  kAlreadyPresent,  // an addition of what the core holds already
  kAlreadyAbsent,   // a removal of what the core does not hold
  kCounterMissing,  // a traffic counter that does not exist (yet)
  kUnknownType,     // a message type the core does not know
};

// One wording of a core's answer: the status code and a text that starts
// with `head` and ends with `tail`. With `named`, a name (an e-mail, a tag,
// a counter, a type) stands between them; without, the text is exactly
// head + tail.
struct KnownAnswer {
  absl::StatusCode code;
  std::string_view head;
  std::string_view tail;
  bool named;
  Meaning meaning;
  std::string_view releases;  // which releases answer so, for the reader
};

// Every wording the driver reads, first match wins.
std::span<const KnownAnswer> KnownAnswers();

// What a core's answer means; kOther for OK and for every other failure.
Meaning MeaningOf(const absl::Status& status);

inline bool SaysAlreadyPresent(const absl::Status& status) {
  return MeaningOf(status) == Meaning::kAlreadyPresent;
}
inline bool SaysAlreadyAbsent(const absl::Status& status) {
  return MeaningOf(status) == Meaning::kAlreadyAbsent;
}
inline bool SaysCounterMissing(const absl::Status& status) {
  return MeaningOf(status) == Meaning::kCounterMissing;
}

}  // namespace xray

#endif  // TARN_API_CORE_XRAY_ANSWERS_H_
