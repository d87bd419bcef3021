// Environment expansion of configuration text: any text either expands or
// fails cleanly, and text whose every "$" is doubled comes back unchanged
// without a single lookup.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "config/expand.h"

namespace {

const std::map<std::string, std::string>& Environment() {
  static const auto* env = new std::map<std::string, std::string>{
      {"HOME", "/root"},
      {"EMPTY", ""},
      {"DOLLAR", "$HOME ${EMPTY}"},
      {"_X1", "a:b}c"},
      // Small enough to keep the fuzzer fast: the output bound is not
      // reached from inputs of a few kilobytes.
      {"BIG", std::string(4096, 'x')},
  };
  return *env;
}

bool Lookup(const std::string& name, std::string* value) {
  auto it = Environment().find(name);
  if (it == Environment().end()) return false;
  *value = it->second;
  return true;
}

// The text with every "$" written as "$$".
std::string Escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '$') out += '$';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  absl::StatusOr<std::string> expanded = config::ExpandVariables(text, Lookup);
  if (expanded.ok()) {
    if (expanded->size() > config::kMaxExpandedText) std::abort();
    if (text.find('$') == text.npos && *expanded != text) std::abort();
  } else if (expanded.status().message().empty()) {
    std::abort();
  }

  bool looked_up = false;
  auto no_lookup = [&](const std::string&, std::string*) {
    looked_up = true;
    return false;
  };
  absl::StatusOr<std::string> escaped =
      config::ExpandVariables(Escape(text), no_lookup);
  if (!escaped.ok() || *escaped != text || looked_up) std::abort();
  return 0;
}
