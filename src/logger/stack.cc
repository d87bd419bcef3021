#include "logger/stack.h"

#include <unwind.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "logger/symbolizer.h"

namespace logger {
namespace {

constexpr size_t kMaxFrames = 64;

struct Frames {
  std::uintptr_t pcs[kMaxFrames];
  size_t size = 0;
};

_Unwind_Reason_Code TakeFrame(_Unwind_Context* context, void* data) {
  Frames& frames = *static_cast<Frames*>(data);
  if (frames.size == kMaxFrames) return _URC_END_OF_STACK;
  int before_instruction = 0;
  std::uintptr_t pc = _Unwind_GetIPInfo(context, &before_instruction);
  if (pc == 0) return _URC_END_OF_STACK;
  // A return address points past its call: name the call itself.
  if (before_instruction == 0) --pc;
  frames.pcs[frames.size++] = pc;
  return _URC_NO_REASON;
}

// The logger's own folder, as it ends the path of each of its sources. The
// paths in the debug information may be absolute or relative to the build
// folder, so only this tail is compared.
constexpr std::string_view kOwnFolder = "src/logger/";

// Frames of the logger itself and of the unwinder, known by their source
// file, or by name where there is no debug information.
bool IsOwnFrame(const Symbol& symbol) {
  if (!symbol.file.empty()) {
    return symbol.file.find(kOwnFolder) != std::string::npos;
  }
  for (std::string_view own :
       {"logger::Logger::", "logger::CaptureStack", "_Unwind_"}) {
    if (symbol.function.starts_with(own)) return true;
  }
  return false;
}

void AppendFrame(const Symbol& symbol, std::string* out) {
  if (!out->empty()) out->push_back('\n');
  out->append(symbol.function.empty() ? "??" : symbol.function);
  out->append("\n\t");
  out->append(symbol.file.empty() ? "??" : symbol.file);
  out->push_back(':');
  out->append(std::to_string(symbol.line));
}

}  // namespace

std::string CaptureStack() {
  // Only raw addresses are taken here; naming them goes through the shared
  // symbolizer, which resolves each distinct address once per process.
  Frames frames;
  _Unwind_Backtrace(TakeFrame, &frames);
  std::string out;
  bool skipping = true;
  for (size_t i = 0; i < frames.size; ++i) {
    for (const Symbol& symbol : Symbolize(frames.pcs[i])) {
      if (skipping && IsOwnFrame(symbol)) continue;
      skipping = false;
      AppendFrame(symbol, &out);
    }
  }
  return out;
}

}  // namespace logger
