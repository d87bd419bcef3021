// The cache link over TLS with the real tarn binary against the development
// cache service serving TLS: verified links load the accounts, refused ones
// let no call through and say why, unusable files stop the start, and
// renewed files serve the next connection without a restart. Certificates
// are made by openssl in the test's folder.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "devcache/certs.h"
#include "e2e/node.h"
#include "gtest/gtest.h"

namespace e2e {
namespace {

// How often tarn reads its TLS files again here (30 s in service).
constexpr char kRefreshSeconds[] = "1";

class TLSLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Inherited by every tarn this test starts.
    ASSERT_EQ(setenv("TARN_TEST_TLS_REFRESH_SECONDS", kRefreshSeconds, 1), 0);
    std::string pattern = ::testing::TempDir() + "/tarn-e2e-tls-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ca_ = Make(devcache::MakeCA(dir_, "ca"));
    other_ca_ = Make(devcache::MakeCA(dir_, "other-ca"));
    server_ = Make(devcache::MakeCert(dir_, "server", ca_, kServerNames));
    client_ = Make(devcache::MakeCert(dir_, "client", ca_, ""));
    stranger_ = Make(devcache::MakeCert(dir_, "stranger", other_ca_, ""));
  }
  void TearDown() override {
    unsetenv("TARN_TEST_TLS_REFRESH_SECONDS");
    std::filesystem::remove_all(dir_);
  }

  static constexpr char kServerNames[] = "DNS:localhost,IP:127.0.0.1";

  devcache::Pem Make(absl::StatusOr<devcache::Pem> pem) {
    EXPECT_TRUE(pem.ok()) << pem.status();
    return pem.ok() ? *pem : devcache::Pem{};
  }
  // The development cache service's options: TLS with `pem`, asking for
  // client certificates of `client_ca` when it is not empty.
  static devcache::Options Serving(const devcache::Pem& pem,
                                   const std::string& client_ca = "") {
    devcache::Options options;
    options.tls = devcache::TLSFiles{pem.cert, pem.key, client_ca};
    return options;
  }
  // The cache.tls lines of tarn's configuration.
  static std::string Keys(const std::string& ca, const devcache::Pem& client,
                          const std::string& server_name = "") {
    std::string keys = "    ca: " + ca + "\n";
    if (!client.cert.empty()) {
      keys += "    cert: " + client.cert + "\n    key: " + client.key + "\n";
    }
    if (!server_name.empty()) keys += "    serverName: " + server_name + "\n";
    return keys;
  }
  // Puts a copy of `from` at `to` in one step, as a renewal tool would.
  void Replace(const std::string& from, const std::string& to) {
    const std::string next = to + ".next";
    std::filesystem::copy_file(
        from, next, std::filesystem::copy_options::overwrite_existing);
    chmod(next.c_str(), 0600);
    std::filesystem::rename(next, to);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
  devcache::Pem ca_, other_ca_, server_, client_, stranger_;
};

TEST_F(TLSLinkTest, VerifiedLinkLoadsTheAccounts) {
  const struct {
    const char* name;
    bool mutual;  // the service requires a client certificate
  } cases[] = {{"server verified by its CA", false}, {"mutual TLS", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node node(Serving(server_, c.mutual ? ca_.cert : ""));
    Node::Options options;
    options.cache_tls = Keys(ca_.cert, c.mutual ? client_ : devcache::Pem{});
    ASSERT_TRUE(node.Start(options)) << node.tarn().Tail();
    EXPECT_TRUE(WaitUntil([&] { return node.UserCount() == 3; }, 10s))
        << node.tarn().Tail();
    EXPECT_TRUE(node.HasUser(MakeAccount(2).hash()));
    EXPECT_EQ(node.tarn().Count({"failed to get accounts"}), 0u);
  }
}

TEST_F(TLSLinkTest, RefusedLinkLetsNoCallThroughAndSaysWhy) {
  const struct {
    const char* name;
    devcache::Options serving;
    std::string keys;
    std::string reason;  // in the error of every failed fetch
  } cases[] = {
      {"an unknown CA", Serving(server_), Keys(other_ca_.cert, {}),
       "certificate verify failed"},
      {"a wrong name", Serving(server_), Keys(ca_.cert, {}, "cache.example"),
       "Hostname Verification Check failed"},
      // TLS 1.3 refuses a client after its side of the handshake: tarn
      // sees the connection closed; the service's log says why.
      {"no client certificate", Serving(server_, ca_.cert), Keys(ca_.cert, {}),
       "Socket closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node node(c.serving);
    Node::Options options;
    options.cache_tls = c.keys;
    options.await_subscription = false;
    ASSERT_TRUE(node.Start(options)) << node.tarn().Tail();
    // The fetch at start and at least one tick's: the link is tried again.
    EXPECT_TRUE(
        node.tarn().WaitFor({"failed to get accounts", c.reason}, 2, 10s))
        << node.tarn().Tail();
    EXPECT_EQ(node.cache().SubscribeCalls(), 0u);
    EXPECT_EQ(node.cache().ReportCount(), 0u);
    EXPECT_EQ(node.UserCount(), 0u);
    EXPECT_TRUE(node.tarn().Running());
  }
}

TEST_F(TLSLinkTest, UnusableFilesStopTheStart) {
  const std::string not_pem = Path("notes.txt");
  std::ofstream(not_pem) << "not a certificate\n";
  const std::string open_key = Path("open.key");
  std::filesystem::copy_file(client_.key, open_key);
  chmod(open_key.c_str(), 0644);
  const struct {
    const char* name;
    std::string keys;
    std::string error;  // the start of the message on standard error
  } cases[] = {
      {"a missing file", Keys(Path("missing.pem"), {}),
       "cache.tls.ca: open " + Path("missing.pem") +
           ": no such file or directory"},
      {"a file that is not PEM", Keys(not_pem, {}),
       "cache.tls.ca: " + not_pem + " holds no PEM certificate"},
      {"a certificate without its key",
       "    ca: " + ca_.cert + "\n    cert: " + client_.cert + "\n",
       "cache.tls.key: required with cache.tls.cert"},
      {"a key every user may read",
       Keys(ca_.cert, devcache::Pem{client_.cert, open_key}),
       "cache.tls.key: " + open_key + " is readable by every user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string config = Path("config.yaml");
    std::ofstream(config) << "cache:\n  address: 127.0.0.1:1\n  tls:\n"
                          << c.keys << "metrics:\n  updateInterval: 1s\n";
    process::Child tarn(Binary(), {"-config", config});
    EXPECT_EQ(tarn.Wait(10s), 1);
    EXPECT_NE(tarn.Err().find(c.error), std::string::npos) << tarn.Err();
    EXPECT_TRUE(tarn.Tail().empty()) << "nothing may run: " << tarn.Tail();
  }
}

TEST_F(TLSLinkTest, RenewedCAServesTheNextConnection) {
  // Both sides read their files from places that renewals overwrite.
  const std::string served = Path("served"), trusted = Path("trusted.pem");
  Replace(server_.cert, served + ".pem");
  Replace(server_.key, served + ".key");
  Replace(ca_.cert, trusted);
  Node node(Serving({served + ".pem", served + ".key"}));
  Node::Options options;
  options.cache_tls = Keys(trusted, {});
  ASSERT_TRUE(node.Start(options)) << node.tarn().Tail();
  const pid_t pid = node.tarn().pid();

  // The service moves to a certificate of another CA and drops its
  // connections: tarn, still trusting the old CA, refuses the new one.
  const devcache::Pem renewed =
      Make(devcache::MakeCert(dir_, "renewed", other_ca_, kServerNames));
  node.cache().Stop();
  Replace(renewed.cert, served + ".pem");
  Replace(renewed.key, served + ".key");
  ASSERT_TRUE(node.cache().Start(node.cache().target()).ok());
  ASSERT_TRUE(node.tarn().WaitFor({"certificate verify failed"}, 1, 10s))
      << node.tarn().Tail();
  EXPECT_EQ(node.cache().Subscribers(), 0u);

  // Its CA file renewed, the same process connects again.
  Replace(other_ca_.cert, trusted);
  EXPECT_TRUE(node.cache().WaitForSubscribers(1, 30s)) << node.tarn().Tail();
  EXPECT_EQ(node.tarn().pid(), pid);
  EXPECT_TRUE(node.tarn().Running());
}

TEST_F(TLSLinkTest, RenewedClientCertificateServesTheNextConnection) {
  const std::string mine = Path("mine");
  Replace(stranger_.cert, mine + ".pem");
  Replace(stranger_.key, mine + ".key");
  Node node(Serving(server_, ca_.cert));
  Node::Options options;
  options.cache_tls = Keys(ca_.cert, {mine + ".pem", mine + ".key"});
  options.await_subscription = false;
  ASSERT_TRUE(node.Start(options)) << node.tarn().Tail();
  // A certificate of a CA the service does not know: refused.
  ASSERT_TRUE(
      node.tarn().WaitFor({"failed to get accounts", "Socket closed"}, 1, 10s))
      << node.tarn().Tail();

  // Key first: until the certificate follows, gRPC keeps the pair it has.
  Replace(client_.key, mine + ".key");
  Replace(client_.cert, mine + ".pem");
  EXPECT_TRUE(node.cache().WaitForSubscribers(1, 30s)) << node.tarn().Tail();
  EXPECT_TRUE(WaitUntil([&] { return node.UserCount() == 3; }, 15s))
      << node.tarn().Tail();
  EXPECT_TRUE(node.tarn().Running());
}

}  // namespace
}  // namespace e2e
