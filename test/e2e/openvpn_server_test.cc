// tarn beside a real OpenVPN server: Debian's openvpn serves in one network
// namespace and its clients connect from another, over a veth pair. The
// server checks each login with the auth script that README.md documents
// (via-file, POSTing to tarn's /auth) and writes a version 2 status file
// that tarn reads. Needs root, /dev/net/tun and the programs openvpn, ip,
// openssl, nsenter and curl; skips with the reason otherwise. The
// certificates are made at run time in the node's temp dir and go with it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "api/hash.h"
#include "e2e/netns.h"
#include "e2e/node.h"
#include "gtest/gtest.h"

namespace e2e {
namespace {

constexpr char kInitialized[] = "Initialization Sequence Completed";
constexpr char kTunnelServer[] = "10.201.0.1";  // the server's tun address
constexpr int kTransferPort = 5001;
constexpr size_t kMoved = size_t{4} << 20;  // bytes sent through the tunnel

// The programs the test runs, by name.
struct Programs {
  std::string openvpn, ip, openssl, nsenter, curl;
};

// Why the test cannot run here; empty when it can.
std::string MissingPrerequisite(Programs& programs) {
  if (::geteuid() != 0) return "needs root (network namespaces, tun devices)";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
    return "needs /dev/net/tun";
  }
  const std::pair<std::string*, const char*> wanted[] = {
      {&programs.openvpn, "openvpn"},
      {&programs.ip, "ip"},
      {&programs.openssl, "openssl"},
      {&programs.nsenter, "nsenter"},
      {&programs.curl, "curl"}};
  for (const auto& [path, name] : wanted) {
    *path = FindProgram(name);
    if (path->empty()) {
      return absl::StrCat("needs the program ", name,
                          " (scripts/install-deps installs it)");
    }
  }
  return "";
}

// An enabled account that logs in with `username` and `password`.
proto::Account Account(const std::string& username, const std::string& password,
                       int i) {
  proto::Account account = MakeAccount(i);
  account.set_hash(api::AccountHash(username, password));
  account.set_password(password);
  return account;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// The auth script as README.md gives it, asking tarn's /auth on `port`.
absl::StatusOr<std::string> DocumentedAuthScript(int port) {
  std::ifstream file(TARN_SOURCE_DIR "/README.md");
  const std::string readme((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
  const size_t marker = readme.find("# auth-user-pass-verify");
  const size_t open = readme.rfind("```sh\n", marker);
  const size_t close = readme.find("```", marker);
  if (marker == std::string::npos || open == std::string::npos ||
      close == std::string::npos) {
    return absl::NotFoundError("README.md: no sh block with the auth script");
  }
  std::string script = readme.substr(open + 6, close - open - 6);
  const std::string documented = "http://127.0.0.1:8080/auth";
  if (script.find(documented) == std::string::npos) {
    return absl::NotFoundError("README.md's auth script: no " + documented);
  }
  return absl::StrReplaceAll(
      script, {{documented, absl::StrCat("http://127.0.0.1:", port, "/auth")}});
}

// A throwaway CA and a server certificate signed by it, in `dir`.
absl::Status MakeCertificates(const std::string& openssl,
                              const std::string& dir) {
  const std::vector<std::string> key = {
      "-newkey", "ec",    "-pkeyopt", "ec_paramgen_curve:prime256v1",
      "-nodes",  "-days", "1"};
  std::vector<std::string> ca = {
      "req",     "-x509",         "-subj", "/CN=tarn-test-ca",
      "-keyout", dir + "/ca.key", "-out",  dir + "/ca.crt"};
  ca.insert(ca.end(), key.begin(), key.end());
  if (auto status = Run(openssl, ca, 20s); !status.ok()) return status;
  std::vector<std::string> server = {
      "req",     "-x509",
      "-subj",   "/CN=server",
      "-keyout", dir + "/server.key",
      "-out",    dir + "/server.crt",
      "-CA",     dir + "/ca.crt",
      "-CAkey",  dir + "/ca.key",
      "-addext", "basicConstraints=CA:FALSE",
      "-addext", "keyUsage=digitalSignature,keyAgreement",
      "-addext", "extendedKeyUsage=serverAuth"};
  server.insert(server.end(), key.begin(), key.end());
  return Run(openssl, server, 20s);
}

// The server: UDP on the veth address, logins checked by `auth_script`
// run in the test's own network namespace (where tarn listens), the
// status file rewritten every second in version 2.
std::string ServerConfig(const std::string& dir, const std::string& nsenter,
                         const std::string& auth_script) {
  return absl::StrCat("dev tun\ntopology subnet\nproto udp\nlocal ",
                      NamespacePair::kServerAddress,
                      "\nport 1194\nserver 10.201.0.0 255.255.255.0\n", "ca ",
                      dir, "/ca.crt\ncert ", dir, "/server.crt\nkey ", dir,
                      "/server.key\ndh none\ndisable-dco\n",
                      "verify-client-cert none\nusername-as-common-name\n",
                      "script-security 2\nauth-user-pass-verify \"", nsenter,
                      " --net=/proc/", ::getpid(), "/ns/net ", auth_script,
                      "\" via-file\ntmp-dir ", dir, "\nstatus ", dir,
                      "/status.log 1\nstatus-version 2\nverb 3\n");
}

// A client that logs in with the two lines of `pass_file` and gives up at
// the first refusal.
std::string ClientConfig(const std::string& dir, const std::string& pass_file) {
  return absl::StrCat("client\ndev tun\nproto udp\nremote ",
                      NamespacePair::kServerAddress,
                      " 1194\nnobind\ndisable-dco\nca ", dir,
                      "/ca.crt\nremote-cert-tls server\nauth-user-pass ",
                      pass_file, "\nauth-retry none\nverb 3\n");
}

// Closes a descriptor at the end of its scope.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void SetTimeouts(int fd) {
  const timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Receives on a TCP listener in the server's namespace until the sender
// ends; the byte count, or 0 when nobody connected within 20 s.
size_t ReceiveAll(int listener) {
  pollfd ready{listener, POLLIN, 0};
  if (::poll(&ready, 1, 20'000) != 1) return 0;
  Fd conn{::accept(listener, nullptr, nullptr)};
  if (conn.fd < 0) return 0;
  SetTimeouts(conn.fd);
  size_t total = 0;
  char buf[65536];
  for (ssize_t n; (n = ::recv(conn.fd, buf, sizeof buf, 0)) > 0;) total += n;
  return total;
}

// Sends kMoved bytes over TCP from the client's namespace to the server's
// tunnel address; the bytes that arrived.
absl::StatusOr<size_t> MoveThroughTunnel(const NamespacePair& net) {
  Fd listener{SocketIn(net.server(), SOCK_STREAM)};
  Fd sender{SocketIn(net.client(), SOCK_STREAM)};
  if (listener.fd < 0 || sender.fd < 0) {
    return absl::InternalError("no socket in a namespace");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kTransferPort);
  if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&address),
             sizeof address) != 0 ||
      ::listen(listener.fd, 1) != 0) {
    return absl::InternalError(absl::StrCat("listen: ", std::strerror(errno)));
  }
  size_t received = 0;
  std::thread receiver([&] { received = ReceiveAll(listener.fd); });
  SetTimeouts(sender.fd);
  ::inet_pton(AF_INET, kTunnelServer, &address.sin_addr);
  absl::Status sent = absl::OkStatus();
  if (::connect(sender.fd, reinterpret_cast<sockaddr*>(&address),
                sizeof address) != 0) {
    sent = absl::InternalError(absl::StrCat("connect: ", std::strerror(errno)));
  }
  const std::string chunk(65536, 'x');
  for (size_t left = kMoved; sent.ok() && left > 0;) {
    const ssize_t n =
        ::send(sender.fd, chunk.data(), std::min(left, chunk.size()), 0);
    if (n <= 0) {
      sent = absl::InternalError(absl::StrCat("send: ", std::strerror(errno)));
    } else {
      left -= n;
    }
  }
  ::shutdown(sender.fd, SHUT_RDWR);
  receiver.join();
  if (!sent.ok()) return sent;
  return received;
}

TEST(OpenVpnServerTest, ReportsTrafficOfLoginsCheckedThroughAuth) {
  Programs programs;
  if (const std::string missing = MissingPrerequisite(programs);
      !missing.empty()) {
    GTEST_SKIP() << "real OpenVPN server test " << missing;
  }
  // The password of alice must be percent-encoded to arrive; bob's wrong
  // password holds his right one as a second query parameter, which only
  // an unencoded query would let in.
  const std::string alice_password = "p&ss=w rd+%41";
  Node node;
  node.cache().PutAccount(Account("alice", alice_password, 0));
  node.cache().PutAccount(Account("bob", "b0b", 1));
  const std::string dir = node.dir();
  Node::Options options;
  options.accounts = 0;
  options.openvpn_status = dir + "/status.log";
  ASSERT_TRUE(node.Start(options)) << node.tarn().Tail();

  NamespacePair net(programs.ip);
  if (auto status = net.Create(); !status.ok()) {
    GTEST_SKIP() << "real OpenVPN server test: cannot make network "
                 << "namespaces here: " << status;
  }
  const absl::Status certificates = MakeCertificates(programs.openssl, dir);
  ASSERT_TRUE(certificates.ok()) << certificates;
  auto script = DocumentedAuthScript(node.http_port());
  ASSERT_TRUE(script.ok()) << script.status();
  WriteFile(dir + "/auth.sh", *script);
  std::filesystem::permissions(dir + "/auth.sh",
                               std::filesystem::perms::owner_all);
  WriteFile(dir + "/server.conf",
            ServerConfig(dir, programs.nsenter, dir + "/auth.sh"));
  WriteFile(dir + "/alice.pass", "alice\n" + alice_password + "\n");
  WriteFile(dir + "/bob.pass", "bob\nb0b&password=b0b\n");
  for (const std::string name : {"alice", "bob"}) {
    WriteFile(dir + "/" + name + ".conf",
              ClientConfig(dir, dir + "/" + name + ".pass"));
  }
  const auto openvpn = [&](const std::string& netns, const std::string& conf) {
    return std::make_unique<process::Child>(
        programs.ip,
        std::vector<std::string>{"netns", "exec", netns, programs.openvpn,
                                 "--config", dir + "/" + conf});
  };
  auto server = openvpn(net.server(), "server.conf");
  ASSERT_TRUE(server->WaitFor({kInitialized}, 1, 15s)) << server->Tail();
  auto alice = openvpn(net.client(), "alice.conf");
  auto bob = openvpn(net.client(), "bob.conf");

  ASSERT_TRUE(alice->WaitFor({kInitialized}, 1, 20s))
      << alice->Tail() << server->Tail();
  EXPECT_TRUE(bob->WaitFor({"AUTH_FAILED"}, 1, 20s)) << bob->Tail();
  EXPECT_EQ(bob->Count({kInitialized}), 0u) << bob->Tail();

  auto moved = MoveThroughTunnel(net);
  ASSERT_TRUE(moved.ok()) << moved.status();
  ASSERT_EQ(*moved, kMoved);
  // The server counts the tunnel's overhead too: at least what was moved
  // is reported for alice, well below twice that.
  const double floor = kMoved / double(kMiB);
  EXPECT_TRUE(WaitUntil(
      [&] { return node.cache().UsageOfUsername("alice") >= floor; }, 20s))
      << "alice: " << node.cache().UsageOfUsername("alice") << " MiB\n"
      << node.tarn().Tail();
  EXPECT_LT(node.cache().UsageOfUsername("alice"), 1.5 * floor);
  EXPECT_EQ(node.cache().UsageOfUsername("bob"), 0);
}

}  // namespace
}  // namespace e2e
