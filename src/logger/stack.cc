#include "logger/stack.h"

#include <boost/stacktrace.hpp>
#include <string>
#include <string_view>

namespace logger {
namespace {

constexpr size_t kMaxFrames = 64;

// The folder of the logger's own sources, as the compiler names them.
std::string_view OwnFolder() {
  std::string_view self = __FILE__;
  return self.substr(0, self.rfind('/') + 1);
}

bool IsOwnFrame(const boost::stacktrace::frame& frame) {
  const std::string file = frame.source_file();
  if (file.rfind(OwnFolder(), 0) == 0) return true;
  return frame.name().rfind("boost::stacktrace::", 0) == 0;
}

}  // namespace

std::string CaptureStack() {
  const boost::stacktrace::stacktrace trace(0, kMaxFrames);
  std::string out;
  bool skipping = true;
  for (const boost::stacktrace::frame& frame : trace) {
    if (skipping && IsOwnFrame(frame)) continue;
    skipping = false;
    if (!out.empty()) out.push_back('\n');
    const std::string name = frame.name();
    const std::string file = frame.source_file();
    out.append(name.empty() ? "??" : name);
    out.append("\n\t");
    out.append(file.empty() ? "??" : file);
    out.push_back(':');
    out.append(std::to_string(frame.source_line()));
  }
  return out;
}

}  // namespace logger
