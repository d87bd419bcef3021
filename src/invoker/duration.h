// Duration texts as operators read them: "1.5s", "250ms", "12.345µs",
// "1h2m3s".
#ifndef TARN_INVOKER_DURATION_H_
#define TARN_INVOKER_DURATION_H_

#include <chrono>
#include <string>

namespace invoker {

std::string FormatDuration(std::chrono::nanoseconds duration);

}  // namespace invoker

#endif  // TARN_INVOKER_DURATION_H_
