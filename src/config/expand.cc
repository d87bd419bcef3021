/*
 * Replaces $NAME, ${NAME} and ${NAME:default} in a text with values from the caller's lookup.
 * ExpandVariables copies the text between dollar signs and passes each reference to Substitute,
 * which picks the value or the default. It is one pass: inserted values are not scanned again, so
 * a dollar sign inside one stays as it is.
 */
#include "config/expand.h"

#include "absl/strings/str_cat.h"
#include "config/node.h"

namespace config {
namespace {

bool IsNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

using LookupFn = std::function<bool(const std::string&, std::string*)>;

// The value for one reference: inside_braces is the text between "${" and
// "}" (or the bare name of "$NAME").
absl::StatusOr<std::string> Substitute(std::string_view inside_braces,
                                       const LookupFn& lookup) {
  size_t colon = inside_braces.find(':');
  // The first colon splits, so in ${HOST:a:b} the default is a:b. Without a colon the whole
  // reference is the name.
  std::string name(inside_braces.substr(0, colon));
  std::string value;
  // A variable that is found but empty wins over the default.
  if (lookup(name, &value)) return value;
  std::string_view fallback;
  if (colon != std::string_view::npos) {
    fallback = inside_braces.substr(colon + 1);
  }
  if (fallback.empty()) {
    return absl::InvalidArgumentError(
        absl::StrCat("default is empty for ", yaml::Quote(name),
                     " (use \"\" for empty string)"));
  }
  if (fallback == "\"\"") return std::string();
  return std::string(fallback);
}

}  // namespace

absl::StatusOr<std::string> ExpandVariables(std::string_view text,
                                            const LookupFn& lookup) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t dollar = text.find('$', i);
    out.append(text.substr(i, dollar - i));
    if (dollar == std::string_view::npos) break;
    if (dollar + 1 == text.size()) {
      out += '$';
      break;
    }
    char next = text[dollar + 1];
    std::string_view reference;
    // A doubled sign is the escape: $$HOST gives $HOST and nothing is looked up.
    if (next == '$') {
      out += '$';
      i = dollar + 2;
      continue;
    } else if (next == '{') {
      // The first closing brace ends the reference, so ${A:${B}} has the default ${B and a } is
      // left over as text.
      size_t close = text.find('}', dollar + 2);
      if (close == std::string_view::npos) {
        // An unclosed brace makes the rest literal, later references included.
        out.append(text.substr(dollar));
        break;
      }
      reference = text.substr(dollar + 2, close - dollar - 2);
      i = close + 1;
    } else if (IsNameStart(next)) {
      size_t end = dollar + 1;
      while (end < text.size() && IsNameChar(text[end])) ++end;
      reference = text.substr(dollar + 1, end - dollar - 1);
      i = end;
    } else {
      out += '$';
      i = dollar + 1;
      continue;
    }
    absl::StatusOr<std::string> value = Substitute(reference, lookup);
    if (!value.ok()) return value.status();
    out += *value;
    // Tested after each substitution, so repeated large values stop early.
    if (out.size() > kMaxExpandedText) {
      return absl::InvalidArgumentError(absl::StrCat(
          "expanded text is larger than ", kMaxExpandedText, " bytes"));
    }
  }
  return out;
}

}  // namespace config
