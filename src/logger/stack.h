// Stack traces for error lines in debug mode.
#ifndef TARN_LOGGER_STACK_H_
#define TARN_LOGGER_STACK_H_

#include <string>

namespace logger {

// The calling thread's stack from the first frame outside the logger
// outward: each frame as the function name, a line feed, a tab, the source
// file, a colon and the line; frames separated by line feeds. Resolving the
// names is slow: call it for error lines only.
std::string CaptureStack();

}  // namespace logger

#endif  // TARN_LOGGER_STACK_H_
