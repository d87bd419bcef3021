// The tarn binary as a user runs it: command line, configuration failures,
// start, signals and exit statuses.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "devcache/devcache.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "e2e/binary.h"
#include "process/child.h"

namespace {

using process::Child;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using namespace std::chrono_literals;

using e2e::Binary;

std::string UsageOf(const std::string& program) {
  return "Usage of " + program +
         ":\n  -check\n    \tcheck the configuration, print each problem "
         "(or \"configuration ok\") and exit: 0 when sound, 1 otherwise\n"
         "  -config string\n    \t(default "
         "\"/usr/local/etc/tarn/config.yaml\")\n";
}

// Gives each test a fresh temporary directory for its configuration file, so tests running side by
// side do not overwrite each other's settings.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Binary().empty()) << "TARN_BINARY is not set";
    std::string pattern = ::testing::TempDir() + "tarn-process-XXXXXX";
    // mkdtemp replaces the X characters in place, so the directory name can be taken from pattern
    // only after this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so the file goes first; a test that creates other
    // files there has to delete them itself. A test that wrote no configuration makes this call
    // fail, which is harmless.
    std::remove(config_path().c_str());
    ::rmdir(dir_.c_str());
  }

  std::string config_path() const { return dir_ + "/config.yaml"; }

  // A configuration under which the agent starts against `cache` and then
  // only waits: no core, metering once an hour.
  void WriteConfig(const devcache::Server& cache, bool debug) {
    // Port 0 lets the system pick a free port, so runs in parallel do not compete for one.
    Write(
        "listen: 127.0.0.1:0\n"
        "cache:\n  address: " +
        cache.target() +
        "\n"
        "logger:\n  debug: " +
        (debug ? "true" : "false") +
        "\n"
        "  encode: console\n"
        "metrics:\n  trafficRatio: 1\n  updateInterval: 1h\n");
  }
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // a child is started. A second call replaces the first text.
  void Write(const std::string& text) { std::ofstream(config_path()) << text; }

  std::string dir_;
};

// Help exits with 0 and a bad command line with 2, both with the usage text on standard error and
// nothing on standard output. In the third case help is met before "-x", so the unknown option is
// not reported.
TEST_F(ProcessTest, CommandLine) {
  static const struct {
    std::vector<std::string> args;
    int status;
    std::string message;  // before the usage text
  } cases[] = {
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-help=true", "-x"}, 0, ""},
      {{"-x"}, 2, "flag provided but not defined: -x\n"},
      {{"--config"}, 2, "flag needs an argument: -config\n"},
      {{"---config", "a"}, 2, "bad flag syntax: ---config\n"},
  };
  for (const auto& c : cases) {
    Child child(Binary(), c.args);
    EXPECT_EQ(child.Wait(10s), c.status) << c.args[0];
    EXPECT_EQ(child.Err(), c.message + UsageOf(Binary())) << c.args[0];
    EXPECT_EQ(child.Out(), "") << c.args[0];
  }
}

TEST_F(ProcessTest, BrokenConfigFileEndsWithStatus1) {
  // Valid YAML, but a list at the top level where the settings need named keys.
  Write("- just\n- a list\n");
  Child child(Binary(), {"--config=" + config_path()});
  EXPECT_EQ(child.Wait(10s), 1);
  // MatchesRegex covers the whole string, so standard error must be exactly one timestamped line,
  // with no usage text after it.
  EXPECT_THAT(
      child.Err(),
      MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                   "couldn't merge YAML sources: [^\n]*\n"));
  EXPECT_EQ(child.Out(), "");
}

TEST_F(ProcessTest, SigtermAfterStartStopsCleanlyInDebugMode) {
  devcache::Server cache;
  ASSERT_TRUE(cache.Start().ok());
  WriteConfig(cache, true);
  // Options end at the first plain word, so "-x" after "ignored" must not be rejected.
  Child child(Binary(), {"-config", config_path(), "ignored", "-x"});
  ASSERT_TRUE(child.WaitForOutput("\tstarted\n", 10s))
      << child.Out() << child.Err();
  child.Signal(SIGTERM);
  // Waiting for this line before sending SIGINT fixes the order; two signals pending at once need
  // not be handled in the order they were sent.
  ASSERT_TRUE(child.WaitForOutput("\treceived signal\t", 10s)) << child.Err();
  child.Signal(SIGINT);  // during the stop: ignored
  EXPECT_EQ(child.Wait(10s), 0) << child.Err();

  const std::string out = child.Out();
  EXPECT_THAT(out, Not(HasSubstr("failed")));
  // Held-back lines come first, in the order the components were built.
  EXPECT_THAT(out,
              MatchesRegex("[^\t]*\t\x1b\\[34mINFO\x1b\\[0m\t[^\t]*\tprovided\t"
                           "\\{\"constructor\": \"logger::NewLogger\", "
                           "\"stacktrace\": \\[\"[^\"]*\"\\], "
                           "\"module\": \"LOGGER\", \"type\": [^\n]*\n.*"));
  // These lines must appear in this order, but others may stand between them. Entries that stop
  // after an opening key leave the rest of the line open.
  const std::vector<std::string> in_order = {
      "\trun\t{\"name\": \"config::NewConfig\", \"kind\": \"provide\", "
      "\"module\": \"CONFIG\"}\n",
      "\tevent logger in use\t{\"function\": ",
      "\tinvoking\t{\"function\": \"invoker::Invoke\"}\n",
      "\trun\t{\"name\": \"invoker::Lifecycle\", \"kind\": \"provide\"}\n",
      "\trun\t{\"name\": \"tarn::CacheConfig\", \"kind\": \"provide\", "
      "\"module\": \"CONFIG\"}\n",
      "\trun\t{\"name\": \"api::New\", \"kind\": \"provide\", \"module\": "
      "\"API\"}\n",
      "\tOnStart hook executing\t{\"callee\": ",
      "\tOnStart hook executed\t{\"callee\": ",
      "\tstarted\n",
      "\treceived signal\t{\"signal\": \"TERMINATED\"}\n",
      "\tOnStop hook executing\t{\"callee\": ",
      "\tOnStop hook executed\t{\"callee\": ",
  };
  size_t at = 0;
  for (const std::string& line : in_order) {
    const size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " after " << at << " in\n"
                                        << out;
    // The next search starts behind this match, so a line that appears only earlier in the output
    // does not count.
    at = found + line.size();
  }
  // First and last occurrence coincide, so the line was written once and the SIGINT added none.
  EXPECT_EQ(out.find("\treceived signal\t"), out.rfind("\treceived signal\t"));
}

TEST_F(ProcessTest, WritesNoContainerLineOutsideDebugMode) {
  devcache::Server cache;
  ASSERT_TRUE(cache.Start().ok());
  WriteConfig(cache, false);
  Child child(Binary(), {"-config", config_path()});
  // Without debug mode there is no "started" line to wait for, so the installed SIGTERM handler
  // serves as the sign that the process is ready.
  ASSERT_TRUE(child.WaitUntilCatching(SIGTERM, 10s)) << child.Err();
  child.Signal(SIGINT);
  EXPECT_EQ(child.Wait(10s), 0) << child.Err();
  // The console encoding separates fields with tabs, so most of these patterns match a message
  // field and not the same word inside other text.
  for (const char* message : {"\tprovided\t", "\trun\t", "\tinvoking\t",
                              "\tstarted", "hook", "\treceived signal\t"}) {
    EXPECT_THAT(child.Out(), Not(HasSubstr(message)));
  }
  EXPECT_EQ(child.Err(), "");
}

TEST_F(ProcessTest, SignalBeforeStartHasItsDefaultAction) {
  devcache::Server cache;
  ASSERT_TRUE(cache.Start().ok());
  // The hanging call is meant to hold the process inside its start hook, so that the signal
  // arrives before the start is complete.
  devcache::Fault hang;
  hang.hang = true;
  cache.SetFault("GetAccounts", hang);
  WriteConfig(cache, true);
  Child child(Binary(), {"-config", config_path()});
  ASSERT_TRUE(child.WaitForOutput("\tOnStart hook executing\t", 10s));
  child.Signal(SIGTERM);
  // 128 + 15 = 143 stands for death by the signal itself. A handled signal would have ended in an
  // exit status of its own, and the missing OnStop lines confirm that no orderly stop ran.
  EXPECT_EQ(child.Wait(10s), 128 + SIGTERM);
  EXPECT_THAT(child.Out(), Not(HasSubstr("OnStop")));
  // Lets the held call go once the child is gone and before the cache server is destroyed.
  cache.ReleaseHung();
}

// Two protocols on one inbound would send a core accounts of the wrong
// protocol (a 1.8 core panics on them): refused at start, naming the keys.
TEST_F(ProcessTest, SharedInboundTagsEndWithStatus2) {
  // In the second case vless has a tag of its own, so the message must name just the clashing
  // pair, vmess and trojan. No cache server is started, as the refusal has to come from the
  // settings alone.
  static const struct {
    const char* inbounds;
    const char* message;
  } cases[] = {
      {"  vless: in\n  vmess: in\n",
       "inbounds.vless and inbounds.vmess name the same inbound \"in\"; each "
       "protocol needs an inbound of its own\n"},
      {"  vless: a\n  vmess: b\n  trojan: b\n",
       "inbounds.vmess and inbounds.trojan name the same inbound \"b\"; each "
       "protocol needs an inbound of its own\n"},
  };
  for (const auto& c : cases) {
    Write(std::string("core: xray\nendpoints:\n  core: [127.0.0.1:1]\n") +
          "metrics:\n  updateInterval: 1h\ninbounds:\n" + c.inbounds);
    Child child(Binary(), {"-config", config_path()});
    EXPECT_EQ(child.Wait(10s), 2) << c.inbounds;
    EXPECT_THAT(child.Err(), HasSubstr(c.message)) << c.inbounds;
  }
}

TEST_F(ProcessTest, MissingConfigFileIsNoFailure) {
  // The fixture creates the directory but this test writes nothing into it, so the path is sure to
  // be absent.
  Child child(Binary(), {"-config", dir_ + "/absent.yaml"});
  const int status = child.Wait(20s);
  // Every setting is empty: the process starts, and the metering loop ends
  // it since an empty update interval is no duration.
  EXPECT_EQ(status, 1);
  // A broken configuration file also ends with status 1, so the message is what tells the two
  // apart. With no logger settings the lines are JSON, not the console format used above.
  EXPECT_THAT(child.Out(),
              HasSubstr("\"msg\":\"failed to parse update duration\""));
  // gRPC's complaint about the empty cache address is a line of the log;
  // standard error stays empty.
  EXPECT_THAT(child.Out(),
              HasSubstr("\"msg\":\"no server name supplied in dns URI\","
                        "\"source\":\"grpc\",\"location\":"));
  EXPECT_EQ(child.Err(), "");
}

}  // namespace
