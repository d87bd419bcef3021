// tarn -check as an operator runs it: the real binary against a sound
// configuration, and against that configuration with one fault at a time.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "devcache/certs.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "e2e/binary.h"
#include "process/child.h"
#include "state/database.h"
#include "state/state.h"

namespace {

using process::Child;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

using e2e::Binary;

// A configuration as dotted keys and their YAML values ("cache.tls.ca" →
// "/x.pem"), written out as nested mappings.
using Settings = std::map<std::string, std::string>;

void Render(const Settings& settings, const std::string& prefix, int depth,
            std::string* out) {
  std::string open;  // the section whose keys are being written
  for (const auto& [key, value] : settings) {
    if (key.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string rest = key.substr(prefix.size());
    const size_t dot = rest.find('.');
    if (dot == std::string::npos) {
      out->append(2 * depth, ' ').append(rest + ": " + value + "\n");
      continue;
    }
    const std::string section = rest.substr(0, dot);
    if (section == open) continue;
    open = section;
    out->append(2 * depth, ' ').append(section + ":\n");
    Render(settings, prefix + section + ".", depth + 1, out);
  }
}

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Binary().empty()) << "TARN_BINARY is not set";
    std::string pattern = ::testing::TempDir() + "tarn-check-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    auto ca = devcache::MakeCA(dir_, "ca");
    ASSERT_TRUE(ca.ok()) << ca.status();
    auto client = devcache::MakeCert(dir_, "client", *ca, "");
    ASSERT_TRUE(client.ok()) << client.status();
    ca_ = ca->cert;
    cert_ = client->cert;
    key_ = client->key;
    std::filesystem::create_directory(dir_ + "/state");
    Write("status.log", "OpenVPN CLIENT LIST\nEND\n");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text,
                    mode_t mode = 0600) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }

  // Every check has something to look at, and every one passes.
  Settings Sound() const {
    return {
        {"core", "xray"},
        {"listen", "127.0.0.1:8080"},
        {"maxConnections", "0"},
        {"cache.address", "127.0.0.1:50051"},
        {"cache.keepalive", "5m"},
        {"cache.tls.ca", ca_},
        {"cache.tls.cert", cert_},
        {"cache.tls.key", key_},
        {"inbounds.vless", "vless"},
        {"inbounds.vmess", "vmess"},
        {"inbounds.trojan", "trojan"},
        {"endpoints.core", "[127.0.0.1:10085, 127.0.0.1:10086]"},
        {"endpoints.timeout", "10s"},
        {"endpoints.keepalive", "0"},
        {"metrics.trafficRatio", "1"},
        {"metrics.updateInterval", "1m"},
        {"metrics.stateFile", dir_ + "/state/tarn.state"},
        {"metrics.resync", "1h"},
        {"openvpn.status", dir_ + "/status.log"},
        {"telemetry.listen", "127.0.0.1:9464"},
        {"auth.fallback", "10m"},
    };
  }

  Outcome Check(const Settings& settings, std::vector<std::string> env = {}) {
    std::string text;
    Render(settings, "", 0, &text);
    const std::string path = Write("config.yaml", text);
    Child child(Binary(), {"-check", "-config", path},
                process::Options{.env = std::move(env)});
    const int status = child.Wait(30s);
    return {status, child.Out(), child.Err()};
  }

  std::string dir_, ca_, cert_, key_;
};

TEST_F(CheckTest, SoundConfigurationIsOk) {
  const Outcome run = Check(Sound());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "configuration ok\n");
  EXPECT_EQ(run.err, "");
  // The check writes nothing: the absent state file stays absent.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/state/tarn.state"));
}

TEST_F(CheckTest, StateOfAnEarlierRunLoads) {
  const std::string path = dir_ + "/state/tarn.state";
  {  // a database, as this agent keeps it
    state::Opened opened;
    auto database = state::Database::Open(
        path, std::chrono::system_clock::now(), &opened);
    ASSERT_TRUE(database.ok()) << database.status();
    ASSERT_TRUE((*database)->Commit(state::State{.held = {"00ff"}}).ok());
  }
  Outcome run = Check(Sound());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "configuration ok\n");
  EXPECT_EQ(run.err, "");
  // A state file of the earlier format, which a start imports.
  std::filesystem::remove(path);
  ASSERT_TRUE(state::Save(path, state::State{.held = {"00ff"}}).ok());
  run = Check(Sound());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
}

// Each fault alone: status 1, nothing on standard output, and standard error
// names the key at the start of a line.
TEST_F(CheckTest, EachFaultIsNamedByItsKey) {
  Write("key-0644.key",
        std::string(std::istreambuf_iterator<char>(std::ifstream(key_).rdbuf()),
                    {}),
        0644);
  ASSERT_EQ(::mkfifo((dir_ + "/status.fifo").c_str(), 0600), 0);
  const std::string d = dir_;
  static const struct Case {
    const char* name;
    std::function<void(Settings&, const std::string& dir)> fault;
    std::string line;  // the start of a line of standard error
  } cases[] = {
      {"unreadable yaml",
       [](Settings& s, const std::string&) { s["listen"] = "[1, 2"; },
       "couldn't merge YAML sources: "},
      {"unset variable",
       [](Settings& s, const std::string&) {
         s["metrics.updateInterval"] = "${TARN_CHECK_TEST_UNSET}";
       },
       "couldn't expand environment: "},
      {"negative connection bound",
       [](Settings& s, const std::string&) { s["maxConnections"] = "-1"; },
       "maxConnections: negative connection bound -1"},
      {"empty cache address",
       [](Settings& s, const std::string&) { s["cache.address"] = "\"\""; },
       "cache.address: empty"},
      {"cache keepalive",
       [](Settings& s, const std::string&) { s["cache.keepalive"] = "-1s"; },
       "cache.keepalive: negative duration \"-1s\""},
      {"ca missing",
       [](Settings& s, const std::string& d) {
         s["cache.tls.ca"] = d + "/absent.pem";
       },
       "cache.tls.ca: open "},
      {"cert without key",
       [](Settings& s, const std::string&) { s.erase("cache.tls.key"); },
       "cache.tls.key: required with cache.tls.cert"},
      {"key every user may read",
       [](Settings& s, const std::string& d) {
         s["cache.tls.key"] = d + "/key-0644.key";
       },
       "cache.tls.key: "},
      {"two protocols on one inbound",
       [](Settings& s, const std::string&) { s["inbounds.vmess"] = "vless"; },
       "inbounds.vless and inbounds.vmess name the same inbound \"vless\""},
      {"no core endpoint",
       [](Settings& s, const std::string&) { s["endpoints.core"] = "[]"; },
       "endpoints.core: no core api endpoints configured"},
      {"unusable core target",
       [](Settings& s, const std::string&) {
         s["endpoints.core"] = "[\"ipv4:bad\"]";
       },
       "endpoints.core: unusable core api target \"ipv4:bad\""},
      {"core timeout",
       [](Settings& s, const std::string&) { s["endpoints.timeout"] = "0s"; },
       "endpoints.timeout: non-positive duration \"0s\""},
      {"no interval",
       [](Settings& s, const std::string&) {
         s.erase("metrics.updateInterval");
       },
       "metrics.updateInterval: "},
      {"zero interval",
       [](Settings& s, const std::string&) {
         s["metrics.updateInterval"] = "0s";
       },
       "metrics.updateInterval: non-positive interval \"0s\""},
      {"interval in words",
       [](Settings& s, const std::string&) {
         s["metrics.updateInterval"] = "five minutes";
       },
       "metrics.updateInterval: "},
      {"resync",
       [](Settings& s, const std::string&) { s["metrics.resync"] = "often"; },
       "metrics.resync: "},
      {"state folder missing",
       [](Settings& s, const std::string& d) {
         s["metrics.stateFile"] = d + "/absent/tarn.state";
       },
       "metrics.stateFile: write into "},
      {"status file is a folder",
       [](Settings& s, const std::string& d) {
         s["openvpn.status"] = d + "/state";
       },
       "openvpn.status: read "},
      {"status file is a pipe",
       [](Settings& s, const std::string& d) {
         s["openvpn.status"] = d + "/status.fifo";
       },
       "openvpn.status: read "},
      {"listen address",
       [](Settings& s, const std::string&) { s["listen"] = "localhost"; },
       "listen: invalid address \"localhost\""},
      {"listen port",
       [](Settings& s, const std::string&) { s["listen"] = "127.0.0.1:70000"; },
       "listen: invalid address \"127.0.0.1:70000\""},
      {"telemetry address",
       [](Settings& s, const std::string&) {
         s["telemetry.listen"] = "::1:9464";
       },
       "telemetry.listen: invalid address \"::1:9464\""},
      {"telemetry on the auth listener",
       [](Settings& s, const std::string&) {
         s["telemetry.listen"] = "127.0.0.1:8080";
       },
       "telemetry.listen: same address as listen \"127.0.0.1:8080\""},
      {"auth fallback",
       [](Settings& s, const std::string&) { s["auth.fallback"] = "-1m"; },
       "auth.fallback: negative duration \"-1m\""},
  };
  for (const Case& c : cases) {
    Settings settings = Sound();
    c.fault(settings, d);
    const Outcome run = Check(settings);
    EXPECT_EQ(run.status, 1) << c.name << "\n" << run.err;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_TRUE(run.err.rfind(c.line, 0) == 0 ||
                run.err.find("\n" + c.line) != std::string::npos)
        << c.name << ": no line starts with \"" << c.line << "\" in\n"
        << run.err;
  }
}

// A start stops at the first refused setting; the check names them all.
TEST_F(CheckTest, EveryProblemIsPrinted) {
  Settings settings = Sound();
  settings["maxConnections"] = "-1";
  settings["inbounds.trojan"] = "vless";
  settings["metrics.updateInterval"] = "0";
  settings["auth.fallback"] = "soon";
  const Outcome run = Check(settings);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  for (const char* key : {"maxConnections: ", "inbounds.vless and inbounds",
                          "metrics.updateInterval: ", "auth.fallback: "}) {
    EXPECT_THAT(run.err, HasSubstr(key));
  }
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 4) << run.err;
}

// What a start accepts is no problem, but worth a line: the status file
// OpenVPN has not written yet, a core name nobody drives.
TEST_F(CheckTest, WarningsLeaveTheConfigurationOk) {
  Settings settings = Sound();
  settings["openvpn.status"] = dir_ + "/not-yet.log";
  settings["core"] = "xary";
  // Not tarn's: a start moves it aside and begins anew.
  Write("corrupt.state", "not what tarn writes");
  settings["metrics.stateFile"] = dir_ + "/corrupt.state";
  const Outcome run = Check(settings);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "configuration ok\n");
  EXPECT_THAT(run.err, HasSubstr("warning: openvpn.status: open " + dir_ +
                                 "/not-yet.log: no such file or directory"));
  EXPECT_THAT(run.err, HasSubstr("warning: core: \"xary\" is no known core"));
  EXPECT_THAT(run.err, HasSubstr("warning: metrics.stateFile: " + dir_ +
                                 "/corrupt.state is no state database tarn "
                                 "can use"));
}

// The file is expanded as a start expands it.
TEST_F(CheckTest, VariablesComeFromTheEnvironment) {
  Settings settings = Sound();
  settings["metrics.updateInterval"] = "${TARN_CHECK_TEST_INTERVAL}";
  EXPECT_EQ(Check(settings, {"TARN_CHECK_TEST_INTERVAL=30s"}).status, 0);
  const Outcome run = Check(settings, {"TARN_CHECK_TEST_INTERVAL=0s"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("metrics.updateInterval: non-positive"));
}

}  // namespace
