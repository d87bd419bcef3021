// URL query decoding and request-target splitting.
#ifndef TARN_HTTP_QUERY_H_
#define TARN_HTTP_QUERY_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// The first value of each of `names` (distinct) in a raw query, decoded by the
// rules of ParseQuery (a later value of a name never wins; a skipped pair does
// not count), the empty text for a name not there. Only the pairs whose
// name is still wanted are decoded, nothing is kept of the others, and the
// scan stops once every name has its value: one pass over `raw` at most,
// with no allocation per pair. This is what a handler reading a few
// parameters of an untrusted query should use.
std::vector<std::string> FirstValues(
    std::string_view raw, const std::vector<std::string_view>& names);

// Name → values in the order given.
using QueryValues =
    std::map<std::string, std::vector<std::string>, std::less<>>;

// Decodes a raw query: pairs split at "&", name and value split at the first
// "=", "%XX" escapes and "+" (a space) decoded. A pair that holds a ";" or a
// bad escape is skipped; the others are kept. Keeps every pair: its cost
// grows with the number of names, so handlers use FirstValues.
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

}  // namespace http

#endif  // TARN_HTTP_QUERY_H_
