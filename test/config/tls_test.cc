// The cache link's TLS files as the configuration load checks them, with
// certificates made by openssl in the test's folder.
#include "config/tls.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.h"
#include "devcache/certs.h"
#include "gtest/gtest.h"

namespace config {
namespace {

// Gives Load a chosen file and an empty environment, so variables set on the machine running the
// test cannot change a result.
class Source : public configuration {
 public:
  explicit Source(std::string path) : path_(std::move(path)) {}
  std::map<std::string, std::string> Env() const override { return {}; }
  std::string Path() const override { return path_; }

 private:
  std::string path_;
};

// SetUp runs before each test, so each works in its own folder with a fresh CA and two
// certificates from it. The second pair supplies a well-formed key that does not match the first
// certificate.
class TLSConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "/tarn-tls-XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs the string's writable buffer,
    // and pattern names the real folder only after this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    auto ca = devcache::MakeCA(dir_, "ca");
    ASSERT_TRUE(ca.ok()) << ca.status();
    auto client = devcache::MakeCert(dir_, "client", *ca, "");
    ASSERT_TRUE(client.ok()) << client.status();
    auto other = devcache::MakeCert(dir_, "other", *ca, "");
    ASSERT_TRUE(other.ok()) << other.status();
    ca_ = ca->cert;
    cert_ = client->cert;
    key_ = client->key;
    other_key_ = other->key;
    Write("not-pem.txt", "just words\n");
    // A good certificate followed by a block that is cut short.
    std::ifstream in(cert_);
    std::string pem((std::istreambuf_iterator<char>(in)), {});
    // One broken block must refuse the whole bundle although its first certificate is complete,
    // with the same error as a file that holds none.
    Write("damaged.pem", pem + pem.substr(0, pem.size() / 2));
    // Both copies hold the client's matching key, so the mode alone decides: the last digit of
    // 0644 lets other users read and is refused, while 0640 opens the file to its group only and
    // passes.
    Write("key-0644.key", ReadAll(key_), 0644);
    Write("key-0640.key", ReadAll(key_), 0640);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // Replaces a file of the same name, which lets each row reuse config.yaml. The temporary stream
  // is flushed and closed at the end of its statement, before the path is returned. chmod then
  // sets the exact bits, since the umask cuts those given at creation: under 077 the 0644 key
  // would end up unreadable to others.
  std::string Write(const std::string& name, const std::string& text,
                    mode_t mode = 0600) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
    return path;
  }
  // Only joins the names, so it also serves for nowhere.pem, which must not exist.
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Apart from the folder itself, these are paths of files in it, not their contents.
  std::string dir_, ca_, cert_, key_, other_key_;
};

TEST_F(TLSConfigTest, FilesAreCheckedWhenTheConfigurationLoads) {
  const struct {
    const char* name;
    std::string tls;    // lines under "cache: tls:", each "    key: value\n"
    std::string error;  // empty: the load succeeds
  } cases[] = {
      {"no tls section: plaintext", "", ""},
      {"a CA alone", "    ca: " + ca_ + "\n", ""},
      {"a CA, a client pair and a name",
       "    ca: " + ca_ + "\n    cert: " + cert_ + "\n    key: " + key_ +
           "\n    serverName: cache.example\n",
       ""},
      {"a key readable by its group",
       "    ca: " + ca_ + "\n    cert: " + cert_ +
           "\n    key: " + Path("key-0640.key") + "\n",
       ""},
      {"a missing CA file", "    ca: " + Path("nowhere.pem") + "\n",
       "cache.tls.ca: open " + Path("nowhere.pem") +
           ": no such file or directory"},
      {"a CA that is a folder", "    ca: " + dir_ + "\n",
       "cache.tls.ca: read " + dir_ + ": is a directory"},
      {"a CA that is not PEM", "    ca: " + Path("not-pem.txt") + "\n",
       "cache.tls.ca: " + Path("not-pem.txt") + " holds no PEM certificate"},
      {"a CA bundle with a damaged block",
       "    ca: " + Path("damaged.pem") + "\n",
       "cache.tls.ca: " + Path("damaged.pem") + " holds no PEM certificate"},
      {"a certificate without its key",
       "    ca: " + ca_ + "\n    cert: " + cert_ + "\n",
       "cache.tls.key: required with cache.tls.cert"},
      {"a key without its certificate",
       "    ca: " + ca_ + "\n    key: " + key_ + "\n",
       "cache.tls.cert: required with cache.tls.key"},
      {"a certificate that is not PEM",
       "    ca: " + ca_ + "\n    cert: " + Path("not-pem.txt") +
           "\n    key: " + key_ + "\n",
       "cache.tls.cert: " + Path("not-pem.txt") + " holds no PEM certificate"},
      {"a key that is not PEM",
       "    ca: " + ca_ + "\n    cert: " + cert_ +
           "\n    key: " + Path("not-pem.txt") + "\n",
       "cache.tls.key: " + Path("not-pem.txt") +
           " holds no PEM private key without a pass phrase"},
      {"a key every user may read",
       "    ca: " + ca_ + "\n    cert: " + cert_ +
           "\n    key: " + Path("key-0644.key") + "\n",
       "cache.tls.key: " + Path("key-0644.key") +
           " is readable by every user (mode 0644); make it 0600, or 0640 "
           "with tarn's group"},
      {"the key of another certificate",
       "    ca: " + ca_ + "\n    cert: " + cert_ + "\n    key: " + other_key_ +
           "\n",
       "cache.tls.key: not the key of the certificate in cache.tls.cert"},
      {"a client pair without a CA",
       "    cert: " + cert_ + "\n    key: " + key_ + "\n",
       "cache.tls.ca: required with cache.tls.cert (it turns TLS on)"},
      {"a name without a CA", "    serverName: cache.example\n",
       "cache.tls.ca: required with cache.tls.serverName (it turns TLS on)"},
      {"the section is strict", "    ca: " + ca_ + "\n    crt: x\n",
       "yaml: unmarshal errors:\n"
       "  line 6: field crt not found in type client.TLS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "listen: a\ncache:\n  address: 127.0.0.1:1\n";
    if (!c.tls.empty()) text += "  tls:\n" + c.tls;
    absl::StatusOr<Config> got = Load(Source(Write("config.yaml", text)));
    if (!c.error.empty()) {
      // An unexpected success fails here too, as an OK status has an empty message and the
      // expected one is not empty.
      EXPECT_EQ(got.status().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.status();
    // Each row that loads with a tls section names a CA, so having the section and having TLS on
    // coincide.
    EXPECT_EQ(got->Cache.TLS.On(), !c.tls.empty());
  }
}

TEST_F(TLSConfigTest, EveryKeyLandsInItsField) {
  // The three paths differ, so swapped fields would show. They must be real files with a matching
  // key, because Load checks them before it returns a configuration.
  absl::StatusOr<Config> got = Load(Source(
      Write("config.yaml", "cache:\n  tls:\n    ca: " + ca_ +
                               "\n    cert: " + cert_ + "\n    key: " + key_ +
                               "\n    serverName: cache.example\n")));
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(got->Cache.TLS.CA, ca_);
  EXPECT_EQ(got->Cache.TLS.Cert, cert_);
  EXPECT_EQ(got->Cache.TLS.Key, key_);
  EXPECT_EQ(got->Cache.TLS.ServerName, "cache.example");
}

}  // namespace
}  // namespace config
