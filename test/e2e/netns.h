// Helpers for tests that run real network programs (an OpenVPN server and
// its clients): two network namespaces joined by a veth pair, sockets made
// inside a namespace, and short commands run to their end. Everything here
// needs root; every wait is bounded.
//
// Thread-safety: the functions may be called from any thread; a
// NamespacePair belongs to the test's thread.
#ifndef TARN_TEST_E2E_NETNS_H_
#define TARN_TEST_E2E_NETNS_H_

#include <chrono>
#include <string>
#include <vector>

#include "absl/status/status.h"

namespace e2e {

// The absolute path of the program `name` in PATH or in the sbin and bin
// folders; empty when there is none.
std::string FindProgram(const std::string& name);

// Runs `program` (an absolute path) with `args` to its end; an error with
// its standard error when it fails, cannot start, or outlasts `timeout`
// (it is then killed).
absl::Status Run(const std::string& program,
                 const std::vector<std::string>& args,
                 std::chrono::milliseconds timeout);

// A socket (domain AF_INET, `type`) made in the named network namespace,
// where it stays for its life; the calling thread's namespace is left
// alone. -1 on failure.
int SocketIn(const std::string& netns, int type);

// Two network namespaces, "server" and "client", with names unique to this
// process and object, joined by a veth pair ("veth0" in each, up, with
// kServerAddress and kClientAddress on a /30), loopback up in both.
class NamespacePair {
 public:
  static constexpr char kServerAddress[] = "10.200.0.1";
  static constexpr char kClientAddress[] = "10.200.0.2";

  // `ip`: the path of the ip program. Creates nothing yet.
  explicit NamespacePair(std::string ip);
  // Deletes the namespaces this object created, and with them the veth
  // pair. Processes still inside keep a namespace alive until they end, so
  // stop them first.
  ~NamespacePair();
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;

  // Creates both namespaces and the link; an error says which step failed.
  // First deletes the namespaces that test processes killed before their
  // teardown left behind, ending the processes still inside.
  // What was made before a failure is still deleted by the destructor.
  absl::Status Create();

  const std::string& server() const { return server_; }
  const std::string& client() const { return client_; }

 private:
  absl::Status Ip(const std::vector<std::string>& args);

  const std::string ip_;
  const std::string server_;
  const std::string client_;
  std::vector<std::string> created_;
};

}  // namespace e2e

#endif  // TARN_TEST_E2E_NETNS_H_
