// The command line: the options config and check, each written with one or
// two dashes.
#ifndef TARN_MAIN_FLAGS_H_
#define TARN_MAIN_FLAGS_H_

#include <span>
#include <string>
#include <string_view>

namespace tarn {

inline constexpr std::string_view kDefaultConfigPath =
    "/usr/local/etc/tarn/config.yaml";

struct Flags {
  enum class Outcome {
    kRun,    // go on with `config`
    kHelp,   // -h or -help: print the usage, exit 0
    kError,  // print `error` and the usage, exit 2
  };
  Outcome outcome = Outcome::kRun;
  std::string config{kDefaultConfigPath};
  // -check: check the configuration and exit instead of running.
  bool check = false;
  std::string error;  // one line, without line feed
};

// Parses the arguments that follow the program name. Parsing ends at the
// first argument that is not an option (a lone "-" included) or after "--";
// what follows is ignored. check is a boolean: "-check" alone, or
// "-check=true|false" (and the other spellings of 1 and 0). The value of
// config follows as the next argument
// (which may begin with a dash) or after "=" (which may leave it empty).
Flags ParseFlags(std::span<const std::string_view> args);

// The usage text, starting with "Usage of <program>:" and ending with a line
// feed.
std::string Usage(std::string_view program);

}  // namespace tarn

#endif  // TARN_MAIN_FLAGS_H_
