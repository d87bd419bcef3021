#include "config/config.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace config {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Vars = std::map<std::string, std::string>;

// A source with its own built-in values and path.
class Source : public configuration {
 public:
  // Without `env` there are no built-in values, so what Load returns comes from the file and the
  // variables alone.
  Source(std::string path, Vars env = {})
      : path_(std::move(path)), env_(std::move(env)) {}
  std::map<std::string, std::string> Env() const override { return env_; }
  std::string Path() const override { return path_; }

 private:
  std::string path_;
  std::map<std::string, std::string> env_;
};

Lookup LookupIn(const Vars& vars) {
  // The function keeps its own copy of `vars`, so it stays valid after a temporary map passed to
  // LookupIn is gone.
  return [vars](const std::string& name, std::string* value) {
    auto it = vars.find(name);
    // False means unset, which lets a default apply or fails the load. A variable set to "" must
    // still return true: it expands to nothing and needs no default.
    if (it == vars.end()) return false;
    *value = it->second;
    return true;
  };
}

// Every field of the record as text, so a case can name the ones it sets
// and have all others checked to be zero.
std::map<std::string, std::string> Fields(const Config& c) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  return {
      {"core", c.Core},
      {"listen", c.Listen},
      {"maxConnections", absl::StrCat(c.MaxConnections)},
      {"cache.address", c.Cache.Address},
      {"cache.keepalive", c.Cache.Keepalive},
      {"cache.timeout", c.Cache.Timeout},
      {"cache.tls.ca", c.Cache.TLS.CA},
      {"cache.tls.cert", c.Cache.TLS.Cert},
      {"cache.tls.key", c.Cache.TLS.Key},
      {"cache.tls.serverName", c.Cache.TLS.ServerName},
      {"logger.debug", flag(c.Logger.Debug)},
      {"logger.encode", c.Logger.Encode},
      {"logger.loglevel", c.Logger.LogLevel},
      {"options.flow", c.Options.Flow},
      {"options.encryption", c.Options.Encryption},
      {"inbounds.shadowsocks", flag(c.Inbounds.Shadowsocks)},
      {"inbounds.openvpn", flag(c.Inbounds.OpenVPN)},
      {"inbounds.trojan", c.Inbounds.Trojan},
      {"inbounds.vless", c.Inbounds.Vless},
      {"inbounds.vmess", c.Inbounds.Vmess},
      {"endpoints.clash", c.Endpoints.Clash},
      {"endpoints.core", absl::StrJoin(c.Endpoints.Core, "|")},
      {"endpoints.timeout", c.Endpoints.Timeout},
      {"endpoints.keepalive", c.Endpoints.Keepalive},
      {"metrics.trafficRatio", absl::StrCat(c.Metrics.TrafficRatio)},
      {"metrics.updateInterval", c.Metrics.UpdateInterval},
      {"metrics.stateFile", c.Metrics.StateFile},
      {"metrics.batchStats", flag(c.Metrics.BatchStats)},
      {"metrics.resync", c.Metrics.Resync},
      {"openvpn.status",
       c.OpenVPN.Status ? "\"" + *c.OpenVPN.Status + "\"" : "absent"},
      {"telemetry.listen", c.Telemetry.Listen},
  };
}

std::map<std::string, std::string> ZeroWith(const Vars& set) {
  // The baseline is a default Config passed through the same function, so both sides of a
  // comparison format their values alike.
  std::map<std::string, std::string> want = Fields(Config{});
  // at() throws for a key that Fields doesn't produce, so a misspelled name in a case fails
  // instead of adding an entry of its own.
  for (const auto& [key, value] : set) want.at(key) = value;
  return want;
}

// Gives each test a directory of its own, removed with its contents afterwards. Tests can
// therefore rely on a name they haven't written being absent.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "/tarn-config-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs the writable buffer, and `pattern`
    // holds the real path only after this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& text) {
    // The name is fixed, so each call replaces the text of the one before. A Source made from an
    // earlier Write then reads the new text: load it before writing again.
    std::string path = dir_ + "/config.yaml";
    // The temporary stream is flushed and closed at the end of this statement, so the text is
    // complete on disk before the path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::string dir_;
};

constexpr char kFull[] = R"(# every key
core: xray
listen: 127.0.0.1:8080
cache:
  address: 127.0.0.1:50051
logger:
  debug: true
  encode: console
  loglevel: info
options:
  flow: xtls-rprx-vision
  encryption: none
inbounds:
  shadowsocks: true
  openvpn: true
  trojan: trojan
  vless: vless
  vmess: vmess
endpoints:
  clash: anything
  core:
    - 127.0.0.1:10085
    - 127.0.0.1:10086
metrics:
  trafficRatio: 1.5
  updateInterval: 1m
  stateFile: /var/lib/tarn/state
  batchStats: true
  resync: 1h
openvpn:
  status: /run/openvpn-server/status-server.log
telemetry:
  listen: 127.0.0.1:9464
)";

TEST_F(ConfigTest, LoadsFilesByTheRules) {
  static const struct {
    const char* name;
    const char* file;  // nullptr: no file at the path
    Vars vars;
    Vars want;          // fields that are not zero
    std::string error;  // expected message; empty: success
  } cases[] = {
      {"no file", nullptr, {}, {}, ""},
      {"empty file", "", {}, {}, ""},
      {"comments only", "# nothing\n  # here $UNSET\n", {}, {}, ""},
      {"document marker alone", "---\n", {}, {}, ""},
      {"every key",
       kFull,
       {},
       {{"core", "xray"},
        {"listen", "127.0.0.1:8080"},
        {"cache.address", "127.0.0.1:50051"},
        {"logger.debug", "true"},
        {"logger.encode", "console"},
        {"logger.loglevel", "info"},
        {"options.flow", "xtls-rprx-vision"},
        {"options.encryption", "none"},
        {"inbounds.shadowsocks", "true"},
        {"inbounds.openvpn", "true"},
        {"inbounds.trojan", "trojan"},
        {"inbounds.vless", "vless"},
        {"inbounds.vmess", "vmess"},
        {"endpoints.clash", "anything"},
        {"endpoints.core", "127.0.0.1:10085|127.0.0.1:10086"},
        {"metrics.trafficRatio", "1.5"},
        {"metrics.updateInterval", "1m"},
        {"metrics.stateFile", "/var/lib/tarn/state"},
        {"metrics.batchStats", "true"},
        {"metrics.resync", "1h"},
        {"openvpn.status", "\"/run/openvpn-server/status-server.log\""},
        {"telemetry.listen", "127.0.0.1:9464"}},
       ""},
      {"top-level list",
       "- a\n- b\n",
       {},
       {},
       "couldn't merge YAML sources: can't merge a sequence into a mapping"},
      {"top-level text",
       "hello\n",
       {},
       {},
       "couldn't merge YAML sources: can't merge a scalar into a mapping"},
      {"key case matters",
       "metrics:\n  trafficratio: 2\n",
       {},
       {},
       "yaml: unmarshal errors:\n"
       "  line 2: field trafficratio not found in type config.Metrics"},
      {"unknown keys at every depth, all reported",
       "listen: a\nport: 1\nlogger:\n  level: x\ncache:\n  addr: y\n",
       {},
       {},
       "yaml: unmarshal errors:\n"
       "  line 2: field port not found in type config.Config\n"
       "  line 4: field level not found in type logger.Config\n"
       "  line 6: field addr not found in type client.Config"},
      {"variable set empty", "listen: ${LISTEN}\n", {{"LISTEN", ""}}, {}, ""},
      {"variable unset",
       "listen: ${LISTEN}\n",
       {},
       {},
       "couldn't expand environment: default is empty for \"LISTEN\" "
       "(use \"\" for empty string)"},
      {"bare variable unset",
       "listen: $LISTEN\n",
       {},
       {},
       "couldn't expand environment: default is empty for \"LISTEN\" "
       "(use \"\" for empty string)"},
      {"default runs from the first colon",
       "listen: ${LISTEN::8080}\n",
       {},
       {{"listen", ":8080"}},
       ""},
      {"set variable beats its default",
       "listen: ${LISTEN::8080}\n",
       {{"LISTEN", "h:1"}},
       {{"listen", "h:1"}},
       ""},
      {"quoted empty default",
       "listen: ${NAME:\"\"}x\n",
       {},
       {{"listen", "x"}},
       ""},
      {"empty default",
       "listen: ${NAME:}\n",
       {},
       {},
       "couldn't expand environment: default is empty for \"NAME\" "
       "(use \"\" for empty string)"},
      {"dollar rules",
       "listen: price$$5\ncore: a$-b\nencode_not: 1\n",
       {},
       {},
       "yaml: unmarshal errors:\n"
       "  line 3: field encode_not not found in type config.Config"},
      {"dollar rules apply",
       "listen: price$$5\ncore: a$-b $\n",
       {},
       {{"listen", "price$5"}, {"core", "a$-b $"}},
       ""},
      {"brace never closed", "listen: a${B\n", {}, {{"listen", "a${B"}}, ""},
      {"bare name stops at a non-name character",
       "listen: $HOST_1.example:$PORT\n",
       {{"HOST_1", "h"}, {"PORT", "80"}},
       {{"listen", "h.example:80"}},
       ""},
      {"variables in keys",
       "$KEY: x\n",
       {{"KEY", "listen"}},
       {{"listen", "x"}},
       ""},
      {"a number lands as a number",
       "metrics:\n  trafficRatio: $RATIO\n",
       {{"RATIO", "0.25"}},
       {{"metrics.trafficRatio", "0.25"}},
       ""},
      {"a value can break the document",
       "listen: $V\n",
       {{"V", "[a"}},
       {},
       "couldn't decode merged YAML: line 2, column 1: "
       "end of sequence flow not found"},
      {"accepted without effect",
       "inbounds:\n  openvpn: true\nendpoints:\n  clash: http://x\n",
       {},
       {{"inbounds.openvpn", "true"}, {"endpoints.clash", "http://x"}},
       ""},
      {"second document ignored",
       "listen: a\n---\nlisten: b\n---\n[\n",
       {},
       {{"listen", "a"}},
       ""},
      {"repeated key",
       "core: xray\nlisten: a\nlisten: b\n",
       {},
       {},
       "couldn't merge YAML sources: couldn't decode source: "
       "line 3: key \"listen\" already set in map"},
      {"repeated key spelled otherwise",
       "inbounds:\n  yes: 1\n  true: 2\n",
       {},
       {},
       "couldn't merge YAML sources: couldn't decode source: "
       "line 3: key true already set in map"},
      {"invalid YAML",
       "listen: [a\n",
       {},
       {},
       "couldn't merge YAML sources: couldn't decode source: "
       "line 2, column 1: end of sequence flow not found"},
      {"wrong types, all reported",
       "listen: [a]\nmetrics:\n  trafficRatio: abc\nlogger:\n  debug: {a: 1}\n"
       "inbounds:\n  openvpn: \"true\"\n  shadowsocks: 1\n",
       {},
       {},
       "yaml: unmarshal errors:\n"
       "  line 2: cannot unmarshal !!seq into string\n"
       "  line 4: cannot unmarshal !!str `abc` into float64\n"
       "  line 7: cannot unmarshal !!map into bool\n"
       "  line 9: cannot unmarshal !!str `true` into bool\n"
       "  line 10: cannot unmarshal !!int `1` into bool"},
      {"long values cut in messages",
       "metrics:\n  trafficRatio: abcdefghijkl\n",
       {},
       {},
       "yaml: unmarshal errors:\n"
       "  line 2: cannot unmarshal !!str `abcdefg...` into float64"},
      {"sections must be mappings",
       "metrics: [1]\nendpoints:\n  core: abc\n",
       {},
       {},
       "yaml: unmarshal errors:\n"
       "  line 2: cannot unmarshal !!seq into config.Metrics\n"
       "  line 4: cannot unmarshal !!str `abc` into []string"},
      {"YAML 1.1 booleans",
       "logger:\n  debug: yes\ninbounds:\n  shadowsocks: On\n  openvpn: n\n",
       {},
       {{"logger.debug", "true"}, {"inbounds.shadowsocks", "true"}},
       ""},
      {"whole numbers for the ratio",
       "metrics:\n  trafficRatio: 0x10\n",
       {},
       {{"metrics.trafficRatio", "16"}},
       ""},
      {"text fields take any scalar",
       "listen: 8080\ncore: yes\nendpoints:\n  core: [1.5, ~, off]\n",
       {},
       {{"listen", "8080"}, {"core", "yes"}, {"endpoints.core", "1.5||off"}},
       ""},
      {"null leaves zero", "listen: ~\nmetrics:\nlogger: null\n", {}, {}, ""},
      {"duration settings are checked at load",
       "endpoints:\n  timeout: 2s\n",
       {},
       {{"endpoints.timeout", "2s"}},
       ""},
      {"a zero deadline is refused",
       "endpoints:\n  timeout: 0s\n",
       {},
       {},
       "endpoints.timeout: non-positive duration \"0s\""},
      {"a negative deadline is refused",
       "endpoints:\n  timeout: -1s\n",
       {},
       {},
       "endpoints.timeout: non-positive duration \"-1s\""},
      {"an unreadable deadline is refused",
       "endpoints:\n  timeout: soon\n",
       {},
       {},
       "endpoints.timeout: invalid duration \"soon\""},
      {"the cache service's deadline",
       "cache:\n  timeout: 3s\n",
       {},
       {{"cache.timeout", "3s"}},
       ""},
      {"an empty cache deadline is the default",
       "cache:\n  timeout: \"\"\n",
       {},
       {},
       ""},
      {"a zero cache deadline is refused",
       "cache:\n  timeout: 0\n",
       {},
       {},
       "cache.timeout: non-positive duration \"0\""},
      {"a negative cache deadline is refused",
       "cache:\n  timeout: -2s\n",
       {},
       {},
       "cache.timeout: non-positive duration \"-2s\""},
      {"a cache deadline without a unit is refused",
       "cache:\n  timeout: 10\n",
       {},
       {},
       "cache.timeout: missing unit in duration \"10\""},
      {"batched statistics and a resync period",
       "metrics:\n  batchStats: true\n  resync: 10m\n",
       {},
       {{"metrics.batchStats", "true"}, {"metrics.resync", "10m"}},
       ""},
      {"batchStats takes a boolean only",
       "metrics:\n  batchStats: often\n",
       {},
       {},
       "yaml: unmarshal errors:\n"
       "  line 2: cannot unmarshal !!str `often` into bool"},
      {"a zero resync period is refused",
       "metrics:\n  resync: 0s\n",
       {},
       {},
       "metrics.resync: non-positive duration \"0s\""},
      {"an unreadable resync period is refused",
       "metrics:\n  resync: hourly\n",
       {},
       {},
       "metrics.resync: invalid duration \"hourly\""},
      {"an empty status path is kept apart from an absent one",
       "openvpn:\n  status: \"\"\nmetrics:\n  stateFile: \"\"\n",
       {},
       {{"openvpn.status", "\"\""}},
       ""},
      {"a null status path is absent", "openvpn:\n  status: ~\n", {}, {}, ""},
      {"an empty openvpn section leaves the path absent",
       "openvpn:\n",
       {},
       {},
       ""},
      {"the openvpn section is strict",
       "openvpn:\n  status: [a]\n  path: x\n",
       {},
       {},
       "yaml: unmarshal errors:\n"
       "  line 3: cannot unmarshal !!seq into string\n"
       "  line 4: field path not found in type config.OpenVPN"},
      {"the connection bound",
       "maxConnections: 500\n",
       {},
       {{"maxConnections", "500"}},
       ""},
      {"a negative connection bound is refused",
       "maxConnections: -1\n",
       {},
       {},
       "maxConnections: negative connection bound -1"},
      {"the connection bound is a whole number",
       "maxConnections: 1.5\n",
       {},
       {},
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `1.5` into "
       "int"},
      {"keepalive settings",
       "cache:\n  keepalive: 30s\nendpoints:\n  keepalive: 1m30s\n",
       {},
       {{"cache.keepalive", "30s"}, {"endpoints.keepalive", "1m30s"}},
       ""},
      {"keepalive 0 turns it off",
       "cache:\n  keepalive: 0\nendpoints:\n  keepalive: 0s\n",
       {},
       {{"cache.keepalive", "0"}, {"endpoints.keepalive", "0s"}},
       ""},
      {"an empty keepalive is the default",
       "cache:\n  keepalive: \"\"\nendpoints:\n  keepalive:\n",
       {},
       {},
       ""},
      {"a negative cache keepalive is refused",
       "cache:\n  keepalive: -5s\n",
       {},
       {},
       "cache.keepalive: negative duration \"-5s\""},
      {"a cache keepalive without a unit is refused",
       "cache:\n  keepalive: 5\n",
       {},
       {},
       "cache.keepalive: missing unit in duration \"5\""},
      {"a negative core keepalive is refused",
       "endpoints:\n  keepalive: -1m\n",
       {},
       {},
       "endpoints.keepalive: negative duration \"-1m\""},
      {"an unreadable core keepalive is refused",
       "endpoints:\n  keepalive: often\n",
       {},
       {},
       "endpoints.keepalive: invalid duration \"often\""},
      {"the telemetry listener",
       "telemetry:\n  listen: \"[::1]:9464\"\n",
       {},
       {{"telemetry.listen", "[::1]:9464"}},
       ""},
      {"a telemetry listener on every interface",
       "telemetry:\n  listen: :9464\n",
       {},
       {{"telemetry.listen", ":9464"}},
       ""},
      {"an empty telemetry listener is off",
       "telemetry:\n  listen: \"\"\n",
       {},
       {},
       ""},
      {"a telemetry listener without a port is refused",
       "telemetry:\n  listen: localhost\n",
       {},
       {},
       "telemetry.listen: invalid address \"localhost\""},
      {"a telemetry port out of range is refused",
       "telemetry:\n  listen: 127.0.0.1:65536\n",
       {},
       {},
       "telemetry.listen: invalid address \"127.0.0.1:65536\""},
      {"an unbracketed IPv6 telemetry host is refused",
       "telemetry:\n  listen: ::1:9464\n",
       {},
       {},
       "telemetry.listen: invalid address \"::1:9464\""},
      {"the telemetry listener cannot share the /auth address",
       "listen: 127.0.0.1:8080\ntelemetry:\n  listen: 127.0.0.1:8080\n",
       {},
       {},
       "telemetry.listen: same address as listen \"127.0.0.1:8080\""},
      {"the telemetry section is strict",
       "telemetry:\n  port: 9464\n",
       {},
       {},
       "yaml: unmarshal errors:\n"
       "  line 2: field port not found in type config.Telemetry"},
      {"aliases",
       "listen: &x a\ncore: *x\n",
       {},
       {{"listen", "a"}, {"core", "a"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.file ? Write(c.file) : dir_ + "/missing.yaml";
    absl::StatusOr<Config> got = Load(Source(path), LookupIn(c.vars));
    if (!c.error.empty()) {
      EXPECT_EQ(got.status().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(Fields(*got), ZeroWith(c.want));
  }
}

// Only a file that doesn't exist counts as "no file". A directory can't be read as text, and a
// path that runs through a regular file fails with "not a directory" rather than "not found"; both
// must stop the load instead of giving defaults.
TEST_F(ConfigTest, FileThatCannotBeReadFailsTheLoad) {
  std::string file = Write("listen: a\n");
  static const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {dir_, "error applying options: read " + dir_ + ": is a directory"},
      {file + "/x",
       "error applying options: open " + file + "/x: not a directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Load(Source(c.path), LookupIn({})).status().message(), c.error);
  }
  // An empty path means that the source has no file at all, so it must not end in an error from
  // opening one.
  EXPECT_TRUE(Load(Source(""), LookupIn({})).ok()) << "empty path: no file";
}

TEST_F(ConfigTest, BuiltInValuesComeBeforeTheFile) {
  Source source(Write("core: xray\nlisten: file\n"),
                {{"listen", "builtin"}, {"trojan_unused", "1"}});
  // The built-in values go through the same strict reading as the file.
  EXPECT_EQ(std::string(Load(source, LookupIn({})).status().message()),
            "yaml: unmarshal errors:\n"
            "  line 2: field trojan_unused not found in type config.Config");
  // This rewrites the file behind `source`, which is why that one is loaded first. The file no
  // longer sets listen, so the built-in value must come through.
  Source kept(Write("core: xray\n"), {{"listen", "123"}});
  absl::StatusOr<Config> got = Load(kept, LookupIn({}));
  ASSERT_TRUE(got.ok()) << got.status();
  // The value looks like a number but must arrive unchanged as text.
  EXPECT_EQ(got->Listen, "123");
  EXPECT_EQ(got->Core, "xray");
}

TEST_F(ConfigTest, ConfigIsTheSourceOfThePathSetForTheProcess) {
  // SetPath acts on the whole process and nothing here resets it. The other tests don't depend on
  // it, because they pass a Source with a path of its own.
  SetPath(Write("listen: from-path\n"));
  Config source;
  // With no built-in values, the file is the only place the Listen checked below can come from.
  EXPECT_TRUE(source.Env().empty());
  Config loaded = NewConfig(source);
  EXPECT_EQ(loaded.Listen, "from-path");
  // The loaded Config must still report the path, so it can serve as a source itself.
  EXPECT_EQ(loaded.Path(), source.Path());
}

TEST_F(ConfigTest, ProcessEnvironmentIsTheDefaultLookup) {
  // The last argument overwrites a value inherited from outside, so the result doesn't depend on
  // the shell that runs the test.
  ASSERT_EQ(setenv("TARN_CONFIG_TEST_LISTEN", ":9", 1), 0);
  // Leaving out the second argument is the point of this test: Load then looks names up in the
  // process environment.
  absl::StatusOr<Config> got =
      Load(Source(Write("listen: ${TARN_CONFIG_TEST_LISTEN}\n")));
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(got->Listen, ":9");
}

TEST_F(ConfigTest, NewConfigEndsTheProcessOnFailure) {
  // Written before the death test starts, so the child process finds the file.
  Source source(Write("- a\n"));
  // EXPECT_EXIT runs the call in a child process, so the exit doesn't end the test run. The
  // pattern is matched against the child's stderr: a date and time, then the message that Load
  // would return, then a newline, with exit code 1.
  EXPECT_EXIT(NewConfig(source), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
              "couldn't merge YAML sources: can't merge a sequence into a "
              "mapping\n$");
}

// Each input must come back as an error that names a line, without exhausting the stack or memory.
// All are refused while the source is being decoded, ahead of expansion and the strict reading.
TEST_F(ConfigTest, HostileInputIsRefusedNotFatal) {
  // Far past the limit of 256 levels: a parser that recursed once per bracket without a bound
  // could overflow its stack.
  std::string deep_flow(100000, '[');
  std::string deep_block;
  // Line i is indented by i spaces, so each k holds the next one: 300 levels from indentation
  // alone, in under 50 KB.
  for (int i = 0; i < 300; ++i) deep_block += std::string(i, ' ') + "k:\n";
  // A small text that grows through aliases. `a` holds ten items and each later list names the one
  // before it six times, so b stands for 60 items, c for 360, and k for 10 * 6^10, about 605
  // million, from some 350 bytes of YAML. The limit must therefore apply to the expanded size, not
  // to the length of the file.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'k'; ++c) {
    laughs += absl::StrCat(std::string(1, c), ": &", std::string(1, c), " [*",
                           std::string(1, c - 1), ", *", std::string(1, c - 1),
                           ", *", std::string(1, c - 1), ", *",
                           std::string(1, c - 1), ", *", std::string(1, c - 1),
                           ", *", std::string(1, c - 1), "]\n");
  }
  static const struct {
    std::string text;
    // Only a part, because the full message also carries the place of the error, which differs
    // from case to case.
    std::string error_part;
  } cases[] = {
      {deep_flow, "nested deeper than 256 levels"},
      {"listen: " + deep_flow, "nested deeper than 256 levels"},
      {deep_block, "nested deeper than 256 levels"},
      {laughs, "document too large"},
      {"a: &a [*a]\n", "alias refers to a node enclosing it"},
      {"listen: !!binary aGk=\n", "unsupported tag !!binary"},
      {"[a]: b\n", "mapping key is not a scalar"},
  };
  for (const auto& c : cases) {
    absl::StatusOr<Config> got = Load(Source(Write(c.text)), LookupIn({}));
    std::string message(got.status().message());
    // The prefix proves at which stage the input was refused. Without it, "a: &a [*a]" could also
    // fail later, as an unknown key.
    EXPECT_THAT(message,
                StartsWith("couldn't merge YAML sources: couldn't decode "
                           "source: line "));
    EXPECT_THAT(message, HasSubstr(c.error_part));
  }
}

TEST_F(ConfigTest, HugeValuesAndGarbageDoNotCrash) {
  // 256 << 10 is 262144 bytes in a single value, which must load uncut. Shortening applies to
  // values quoted in error messages, not to those stored.
  std::string huge(256 << 10, 'x');
  absl::StatusOr<Config> got =
      Load(Source(Write("listen: " + huge + "\n")), LookupIn({}));
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(got->Listen, huge);

  // 5 << 20 is 5242880 bytes, all of them one comment. Decoded, it would be an empty document, so
  // the refusal must come from the size of the file and not from its content.
  absl::Status too_big =
      Load(Source(Write(std::string(5 << 20, '#'))), LookupIn({})).status();
  EXPECT_THAT(std::string(too_big.message()), HasSubstr("file is larger than"));

  // The seed is fixed and the output of std::mt19937 is set by the standard, so every run tries
  // the same bytes and a crash can be repeated.
  std::mt19937 random(7);
  // No result is checked, since random bytes may happen to be valid YAML: the loop passes if Load
  // returns each time.
  for (int i = 0; i < 60; ++i) {
    // The remainder is 0 to 511, so a text has 1 to 512 bytes and is never empty.
    std::string garbage(1 + random() % 512, '\0');
    for (char& b : garbage) b = static_cast<char>(random());
    // On odd rounds the bytes follow a known key, so they start out where a value is expected and
    // not at the top of the document.
    if (i % 2) garbage = "listen: " + garbage;  // garbage inside a value
    (void)Load(Source(Write(garbage)), LookupIn({}));
  }
}

}  // namespace
}  // namespace config
