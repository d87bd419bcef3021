#include "main/flags.h"

#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"

namespace tarn {
namespace {

using Outcome = Flags::Outcome;

// Arguments are taken from left to right and the first help option or error decides: "-h" before
// "-x" is help, "-x" before "-config" complains about -x. A repeated option keeps its last value.
TEST(FlagsTest, Parse) {
  // The path expected whenever no -config is read; "-config=" is different and gives an empty
  // path.
  const std::string def(kDefaultConfigPath);
  static const struct {
    std::vector<std::string_view> args;
    Outcome outcome;
    std::string config;  // when kRun
    std::string error;   // when kError
  } cases[] = {
      {{}, Outcome::kRun, def, ""},
      {{"-config", "/a.yaml"}, Outcome::kRun, "/a.yaml", ""},
      {{"--config", "/a.yaml"}, Outcome::kRun, "/a.yaml", ""},
      {{"-config=/b.yaml"}, Outcome::kRun, "/b.yaml", ""},
      {{"--config=/b=c.yaml"}, Outcome::kRun, "/b=c.yaml", ""},
      {{"-config="}, Outcome::kRun, "", ""},
      {{"-config", "-x"},
       Outcome::kRun,
       "-x",
       ""},  // a value may look like an option
      {{"-config", "/a", "-config", "/b"}, Outcome::kRun, "/b", ""},
      {{"run", "-config", "/a"},
       Outcome::kRun,
       def,
       ""},  // stops at a non-option
      {{"-", "-x"}, Outcome::kRun, def, ""},
      {{"--", "-config", "/a"}, Outcome::kRun, def, ""},
      {{"-config", "/a", "--", "-x"}, Outcome::kRun, "/a", ""},
      {{""}, Outcome::kRun, def, ""},
      {{"-h"}, Outcome::kHelp, "", ""},
      {{"--help"}, Outcome::kHelp, "", ""},
      {{"-help=true"}, Outcome::kHelp, "", ""},
      {{"-config", "/a", "-h", "-x"}, Outcome::kHelp, "", ""},
      {{"-x"}, Outcome::kError, "", "flag provided but not defined: -x"},
      {{"--verbose=1"},
       Outcome::kError,
       "",
       "flag provided but not defined: -verbose"},
      {{"-Config", "/a"},
       Outcome::kError,
       "",
       "flag provided but not defined: -Config"},
      {{"-config"}, Outcome::kError, "", "flag needs an argument: -config"},
      {{"--config"}, Outcome::kError, "", "flag needs an argument: -config"},
      {{"---config"}, Outcome::kError, "", "bad flag syntax: ---config"},
      {{"-=x"}, Outcome::kError, "", "bad flag syntax: -=x"},
      {{"-x", "-config"},
       Outcome::kError,
       "",
       "flag provided but not defined: -x"},
  };
  // A value is split off at the first equals sign only, so "--config=/b=c.yaml" yields
  // "/b=c.yaml". Messages show the name with a single dash, except for bad syntax, which quotes
  // the argument as given.
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.args);
    const Flags flags = ParseFlags(c.args);
    EXPECT_EQ(flags.outcome, c.outcome) << label;
    if (c.outcome == Outcome::kRun) {
      EXPECT_EQ(flags.config, c.config) << label;
    }
    if (c.outcome == Outcome::kError) {
      EXPECT_EQ(flags.error, c.error) << label;
    }
  }
}

TEST(FlagsTest, Check) {
  static const struct {
    std::vector<std::string_view> args;
    Outcome outcome;
    bool check;          // when kRun
    std::string config;  // when kRun
    std::string error;   // when kError
  } cases[] = {
      {{"-check"}, Outcome::kRun, true, std::string(kDefaultConfigPath), ""},
      {{"--check", "-config", "/a"}, Outcome::kRun, true, "/a", ""},
      {{"-config", "/a", "-check"}, Outcome::kRun, true, "/a", ""},
      // A boolean takes no following argument: "/a" ends the options.
      {{"-check", "/a", "-config", "/b"},
       Outcome::kRun,
       true,
       std::string(kDefaultConfigPath),
       ""},
      {{"-check=true", "-config=/a"}, Outcome::kRun, true, "/a", ""},
      {{"-check=1"}, Outcome::kRun, true, std::string(kDefaultConfigPath), ""},
      {{"-check", "-check=false"},
       Outcome::kRun,
       false,
       std::string(kDefaultConfigPath),
       ""},
      {{"-check=F"}, Outcome::kRun, false, std::string(kDefaultConfigPath), ""},
      {{}, Outcome::kRun, false, std::string(kDefaultConfigPath), ""},
      {{"-check=yes"},
       Outcome::kError,
       false,
       "",
       "invalid boolean value \"yes\" for -check: parse error"},
      {{"-check="},
       Outcome::kError,
       false,
       "",
       "invalid boolean value \"\" for -check: parse error"},
      {{"-check", "-h"}, Outcome::kHelp, false, "", ""},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.args);
    const Flags flags = ParseFlags(c.args);
    EXPECT_EQ(flags.outcome, c.outcome) << label;
    if (c.outcome == Outcome::kRun) {
      EXPECT_EQ(flags.check, c.check) << label;
      EXPECT_EQ(flags.config, c.config) << label;
    }
    if (c.outcome == Outcome::kError) {
      EXPECT_EQ(flags.error, c.error) << label;
    }
  }
}

TEST(FlagsTest, Usage) {
  EXPECT_EQ(Usage("./tarn"),
            "Usage of ./tarn:\n"
            "  -check\n"
            "    \tcheck the configuration, print each problem (or "
            "\"configuration ok\") and exit: 0 when sound, 1 otherwise\n"
            "  -config string\n"
            "    \t(default \"/usr/local/etc/tarn/config.yaml\")\n");
}

}  // namespace
}  // namespace tarn
