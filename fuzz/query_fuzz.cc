// The /auth query decoder: decoded pairs written back with every byte
// escaped decode to the same values, a decoded text escaped again decodes
// to itself, a request target's query is the raw text after its "?", and
// the handlers' FirstValues reads what the full decoding reads.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/query.h"
#include "text/hex.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s: \"%.*s\"\n", what, static_cast<int>(input.size()),
               input.data());
  std::abort();
}

// Every byte as "%XX", so that nothing in it is special to a query.
std::string EscapeAll(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    out += '%';
    text::AppendUpperHex(&out, c);
  }
  return out;
}

void CheckUnescape(std::string_view text, bool plus_is_space) {
  std::optional<std::string> out = http::Unescape(text, plus_is_space);
  if (!out) return;
  bool plain = text.find('%') == text.npos &&
               (!plus_is_space || text.find('+') == text.npos);
  if (plain && *out != text) Fail("plain text changed", text);
  if (http::Unescape(EscapeAll(*out), plus_is_space) != out) {
    Fail("escaped text does not decode back", text);
  }
}

void CheckQuery(std::string_view raw) {
  http::QueryValues values = http::ParseQuery(raw);
  std::string rewritten;
  for (const auto& [name, list] : values) {
    if (list.empty()) Fail("name without values", raw);
    if (http::FirstValue(values, name) != list.front()) {
      Fail("FirstValue is not the first value", raw);
    }
    for (const std::string& value : list) {
      if (!rewritten.empty()) rewritten += '&';
      rewritten += EscapeAll(name) + "=" + EscapeAll(value);
    }
  }
  if (http::ParseQuery(rewritten) != values) {
    Fail("rewritten query decodes differently", raw);
  }
  std::vector<std::string> first = http::FirstValues(raw, {"username", "a"});
  if (first[0] != http::FirstValue(values, "username") ||
      first[1] != http::FirstValue(values, "a")) {
    Fail("FirstValues differs from the full decoding", raw);
  }
}

void CheckTarget(std::string_view target) {
  std::optional<http::Target> split = http::SplitTarget(target);
  if (!split) return;
  size_t question = target.find('?');
  std::string_view want = question == target.npos ? std::string_view()
                                                  : target.substr(question + 1);
  if (split->raw_query != want) Fail("query is not the text after ?", target);
  CheckQuery(split->raw_query);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckUnescape(text, false);
  CheckUnescape(text, true);
  CheckQuery(text);
  CheckTarget(text);
  return 0;
}
