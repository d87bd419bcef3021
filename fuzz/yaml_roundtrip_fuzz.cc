// The YAML reader and writer: whatever the reader accepts, the writer
// writes out as text that reads back as the same tree (compared through a
// second writing), and decoding the tree either fills a record or names
// its problems.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/decode.h"
#include "config/document.h"
#include "config/emit.h"

namespace {

// Past this, re-reading may meet the size bound of a document; such trees
// are left out of the round trip.
constexpr size_t kRoundTripLimit = size_t{1} << 20;

[[noreturn]] void Fail(const char* what, const std::string& a,
                       const std::string& b) {
  std::fprintf(stderr, "%s\n--- first:\n%s\n--- second:\n%s\n", what, a.c_str(),
               b.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  absl::StatusOr<config::yaml::NodePtr> tree =
      config::yaml::ParseFirstDocument(text);
  if (!tree.ok()) return 0;
  (void)config::DecodeConfig(*tree);
  if (*tree == nullptr) return 0;

  std::string first = config::yaml::Emit(*tree);
  if (first.size() > kRoundTripLimit) return 0;
  absl::StatusOr<config::yaml::NodePtr> again =
      config::yaml::ParseFirstDocument(first);
  if (!again.ok()) {
    Fail("written tree does not read back", first,
         std::string(again.status().message()));
  }
  std::string second = config::yaml::Emit(*again);
  if (second != first) Fail("tree changed on reading back", first, second);
  return 0;
}
