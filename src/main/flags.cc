/*
 * Walks the arguments once, left to right, and folds them into one Flags value, where a later
 * option overwrites an earlier one of the same name. The first help option or error ends the walk,
 * so whichever comes first decides the outcome. Nothing is printed here: the caller acts on the
 * outcome and fetches the usage text itself.
 */
#include "main/flags.h"

#include <optional>
#include <string>
#include <string_view>

namespace tarn {
namespace {

Flags Failure(std::string error) {
  Flags flags;
  flags.outcome = Flags::Outcome::kError;
  flags.error = std::move(error);
  return flags;
}

// A boolean option's value after "=", as the usual flag rules read it.
std::optional<bool> BoolValue(std::string_view value) {
  // Spellings match exactly: "tRUE" or an empty value fits neither list and yields nullopt, which
  // ParseFlags reports as an error.
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (value == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (value == no) return false;
  }
  return std::nullopt;
}

}  // namespace

Flags ParseFlags(std::span<const std::string_view> args) {
  Flags flags;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option
    const size_t dashes = arg[1] == '-' ? 2 : 1;
    if (arg.size() == 2 && dashes == 2) break;  // "--" ends the options
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Failure("bad flag syntax: " + std::string(arg));
    }
    // Only the first "=" splits, so "-config=a=b" gives the value "a=b". The value is cut out
    // before name is shortened, since both come from the same view.
    const size_t equals = name.find('=');
    const bool inline_value = equals != std::string_view::npos;
    std::string_view value;
    if (inline_value) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    if (name == "h" || name == "help") {
      flags.outcome = Flags::Outcome::kHelp;
      return flags;
    }
    if (name == "check") {
      // A boolean takes no following argument: only "-check=false" says no.
      const std::optional<bool> on =
          inline_value ? BoolValue(value) : std::optional<bool>(true);
      if (!on) {
        return Failure("invalid boolean value \"" + std::string(value) +
                       "\" for -check: parse error");
      }
      flags.check = *on;
      continue;
    }
    if (name != "config") {
      return Failure("flag provided but not defined: -" + std::string(name));
    }
    if (!inline_value) {
      if (i + 1 == args.size()) {
        return Failure("flag needs an argument: -" + std::string(name));
      }
      // Stepping i keeps the value from being read as an option: "-config -check" sets the path to
      // "-check" and leaves check false.
      value = args[++i];
    }
    flags.config = std::string(value);
  }
  return flags;
}

std::string Usage(std::string_view program) {
  std::string text = "Usage of ";
  text.append(program);
  text.append(
      ":\n  -check\n    \tcheck the configuration, print each problem (or "
      "\"configuration ok\") and exit: 0 when sound, 1 otherwise\n"
      "  -config string\n    \t(default \"");
  text.append(kDefaultConfigPath);
  text.append("\")\n");
  return text;
}

}  // namespace tarn
