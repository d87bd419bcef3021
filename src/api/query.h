// URL query decoding and request-target splitting for the HTTP endpoint.
#ifndef TARN_API_QUERY_H_
#define TARN_API_QUERY_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace api {

// Name → values in the order given.
using QueryValues =
    std::map<std::string, std::vector<std::string>, std::less<>>;

// Decodes a raw query: pairs split at "&", name and value split at the first
// "=", "%XX" escapes and "+" (a space) decoded. A pair that holds a ";" or a
// bad escape is skipped; the others are kept.
QueryValues ParseQuery(std::string_view raw);

// The first value of `name`, or the empty text.
std::string FirstValue(const QueryValues& values, std::string_view name);

// Decodes "%XX" escapes; with plus_is_space, "+" becomes a space. Empty
// result when an escape is malformed.
std::optional<std::string> Unescape(std::string_view text, bool plus_is_space);

// A request target split into its decoded path and its raw query. The
// absolute form ("http://host/p?q") is accepted. Empty when the path holds a
// malformed escape.
struct Target {
  std::string path;
  std::string_view raw_query;
};
std::optional<Target> SplitTarget(std::string_view target);

}  // namespace api

#endif  // TARN_API_QUERY_H_
