// The cache link over TLS against the development cache service serving
// TLS on a loopback port, with certificates made by openssl at test time.
#include "cache/client/tls.h"

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "cache/client/client.h"
#include "devcache/certs.h"
#include "devcache/devcache.h"
#include "fixture.h"
#include "gtest/gtest.h"

namespace client {
namespace {

// Two authorities; the service's certificate names localhost and 127.0.0.1.
struct Certificates {
  std::string dir;
  devcache::Pem ca, other_ca, server, client, stranger;
};

class TLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = ::testing::TempDir() + "/tarn-cache-tls-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    certs_.dir = pattern;
    auto make_ca = [](const char* name, devcache::Pem* out) {
      auto pem = devcache::MakeCA(certs_.dir, name);
      ASSERT_TRUE(pem.ok()) << pem.status();
      *out = *pem;
    };
    auto make = [](const char* name, const devcache::Pem& ca, const char* names,
                   devcache::Pem* out) {
      auto pem = devcache::MakeCert(certs_.dir, name, ca, names);
      ASSERT_TRUE(pem.ok()) << pem.status();
      *out = *pem;
    };
    make_ca("ca", &certs_.ca);
    make_ca("other-ca", &certs_.other_ca);
    make("server", certs_.ca, "DNS:localhost,IP:127.0.0.1", &certs_.server);
    make("client", certs_.ca, "", &certs_.client);
    make("stranger", certs_.other_ca, "", &certs_.stranger);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(certs_.dir); }

  void SetUp() override {
    log_ = std::make_shared<logger::Logger>(logger::Config{}, capture_.Sink());
  }

  static devcache::TLSFiles ServerFiles(bool require_client) {
    return {certs_.server.cert, certs_.server.key,
            require_client ? certs_.ca.cert : ""};
  }

  static Certificates certs_;
  LogCapture capture_;
  std::shared_ptr<logger::Logger> log_;
};

Certificates TLSTest::certs_;

TEST_F(TLSTest, LinkIsUpOnlyWhenBothSidesAreSatisfied) {
  const Certificates& c = certs_;
  const TLS server_only{c.ca.cert, "", "", ""};
  const TLS with_client{c.ca.cert, c.client.cert, c.client.key, ""};
  const struct {
    const char* name;
    std::optional<devcache::TLSFiles> server;  // unset: plaintext service
    TLS tls;
    std::string reason;  // empty: the link works; else part of the error
  } cases[] = {
      {"verified by the CA", ServerFiles(false), server_only, ""},
      // Dialled by address, verified by a DNS name of the certificate.
      // (Dialling "localhost" would go through gRPC's c-ares resolver, which
      // leaks a few bytes at exit under LeakSanitizer.)
      {"a name to verify instead of the host",
       ServerFiles(false),
       {c.ca.cert, "", "", "localhost"},
       ""},
      {"mutual TLS", ServerFiles(true), with_client, ""},
      {"an unknown CA",
       ServerFiles(false),
       {c.other_ca.cert, "", "", ""},
       "certificate verify failed"},
      {"a wrong name",
       ServerFiles(false),
       {c.ca.cert, "", "", "cache.example"},
       "Hostname Verification"},
      // TLS 1.3 refuses a client after its side of the handshake: all it
      // sees is the connection closing.
      {"no client certificate where one is required", ServerFiles(true),
       server_only, "Socket closed"},
      {"a client certificate of another CA",
       ServerFiles(true),
       {c.ca.cert, c.stranger.cert, c.stranger.key, ""},
       "Socket closed"},
      {"plaintext to a TLS service", ServerFiles(false), TLS{},
       "failed to connect"},
      {"TLS to a plaintext service", std::nullopt, server_only,
       "failed to connect"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    devcache::Options options;
    options.tls = tc.server;
    devcache::Server server(options);
    server.PutAccount(MakeAccount("aaaa"));
    ASSERT_TRUE(server.Start().ok());
    std::unique_ptr<Client> client =
        New(ConfigFor(server.target(), "", tc.tls), log_);

    absl::StatusOr<AccountList> accounts = client->GetAccounts();
    absl::StatusOr<proto::AccountState> state = client->SetUsage("aaaa", "", 1);
    if (tc.reason.empty()) {
      ASSERT_TRUE(accounts.ok()) << accounts.status();
      EXPECT_EQ(accounts->size(), 1u);
      EXPECT_TRUE(state.ok()) << state.status();
      EXPECT_EQ(server.ReportCount(), 1u);
      // The event stream has a connection of its own, over TLS as well.
      std::thread subscriber([&] { client->Subscribe({}, {}); });
      EXPECT_TRUE(server.WaitForSubscribers(1, 10s));
      client->Close().IgnoreError();
      subscriber.join();
      continue;
    }
    EXPECT_EQ(accounts.status().code(), absl::StatusCode::kUnavailable);
    EXPECT_NE(accounts.status().message().find(tc.reason), std::string::npos)
        << accounts.status();
    EXPECT_FALSE(state.ok());
    EXPECT_EQ(server.ReportCount(), 0u) << "a call got through";
    client->Close().IgnoreError();
  }
}

TEST(CertificateRefreshTest, WithinAMinuteAndShortenedOnlyForTests) {
  const struct {
    const char* value;  // nullptr: not set
    long seconds;
  } cases[] = {{nullptr, 30}, {"1", 1},  {"30", 30}, {"0", 30},
               {"120", 30},   {"x", 30}, {"-1", 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) {
      setenv("TARN_TEST_TLS_REFRESH_SECONDS", c.value, 1);
    } else {
      unsetenv("TARN_TEST_TLS_REFRESH_SECONDS");
    }
    EXPECT_EQ(CertificateRefresh().count(), c.seconds);
  }
  unsetenv("TARN_TEST_TLS_REFRESH_SECONDS");
}

}  // namespace
}  // namespace client
