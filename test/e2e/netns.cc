/*
 * Sets up and tears down network namespaces by running the ip program as a child process, one
 * short command at a time. Create first sweeps away leftovers, then adds the two namespaces, links
 * them and brings the interfaces up, stopping at the first error. Namespace names carry the pid of
 * the test process, and the sweep relies on that to tell an abandoned namespace from one in use.
 * Names are recorded as they are created, and the destructor works from that record.
 */
#include "e2e/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "process/child.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kPrefix[] = "tarn-e2e-";

// The pid must come straight after the prefix, because Ended reads it from there. In process 4211
// the first pair is named tarn-e2e-4211-0-server and tarn-e2e-4211-1-client; the counter keeps
// later pairs apart.
std::string UniqueName(const char* role) {
  static std::atomic<int> next{0};
  return absl::StrCat(kPrefix, ::getpid(), "-", next++, "-", role);
}

// Whether the test process that made the namespace `name` has ended.
bool Ended(const std::string& name) {
  // The name must start with kPrefix, which StaleNamespaces checks first. sizeof counts the
  // terminating NUL, hence the minus 1: "tarn-e2e-4211-0-server" leaves "4211-0-server", whose
  // first part is the pid.
  const std::vector<std::string> parts =
      absl::StrSplit(name.substr(sizeof kPrefix - 1), '-');
  int pid = 0;
  // Signal 0 delivers nothing and just tests for existence. ESRCH alone means the process is gone;
  // EPERM means it runs under another user, so its namespace is kept. Zero and negative numbers
  // are refused because kill would take them as process groups.
  return absl::SimpleAtoi(parts[0], &pid) && pid > 0 && ::kill(pid, 0) != 0 &&
         errno == ESRCH;
}

// Kills the processes inside the namespace mounted at `path`: those that a
// test started before it was killed itself.
void KillInside(const std::string& path) {
  struct stat ns;
  if (::stat(path.c_str(), &ns) != 0) return;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc", error)) {
    int pid = 0;
    struct stat net;
    // Entries of /proc that are not numbers are not processes, and a process may end during the
    // scan, which makes stat fail; both are passed over.
    if (!absl::SimpleAtoi(entry.path().filename().string(), &pid) ||
        ::stat((entry.path() / "ns/net").c_str(), &net) != 0) {
      continue;
    }
    // A namespace is identified by device and inode together, so the mounted file and a process's
    // ns/net match exactly when they are the same namespace.
    if (net.st_dev == ns.st_dev && net.st_ino == ns.st_ino) {
      ::kill(pid, SIGKILL);
    }
  }
}

// Namespaces left by test processes that were killed before their teardown
// ran; their processes are killed first.
std::vector<std::string> StaleNamespaces() {
  std::vector<std::string> stale;
  std::error_code error;
  // With an error code, a folder that cannot be opened gives an empty loop, so a machine without
  // /run/netns has no stale namespaces.
  for (const auto& entry :
       std::filesystem::directory_iterator("/run/netns", error)) {
    const std::string name = entry.path().filename().string();
    if (absl::StartsWith(name, kPrefix) && Ended(name)) {
      KillInside(entry.path().string());
      stale.push_back(name);
    }
  }
  return stale;
}

}  // namespace

std::string FindProgram(const std::string& name) {
  const char* env = std::getenv("PATH");
  // PATH is searched before the fixed folders, so its programs win. Empty entries are dropped;
  // otherwise they would turn into a search of the root folder.
  std::vector<std::string> folders =
      absl::StrSplit(env != nullptr ? env : "", ':', absl::SkipEmpty());
  // Root's programs, which a plain user's PATH may leave out.
  for (const char* extra : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    folders.emplace_back(extra);
  }
  for (const std::string& folder : folders) {
    const std::string path = folder + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

absl::Status Run(const std::string& program,
                 const std::vector<std::string>& args,
                 std::chrono::milliseconds timeout) {
  const std::string command =
      absl::StrCat(program, " ", absl::StrJoin(args, " "));
  process::Child child(program, args);
  if (!child.status().ok()) {
    return absl::InternalError(
        absl::StrCat(command, ": ", child.status().message()));
  }
  const int status = child.Wait(timeout);
  if (status == 0) return absl::OkStatus();
  // A negative status is reported as a time-out, another non-zero one by its number, as in
  // "/sbin/ip netns add x: exit 1: " followed by the child's standard error.
  return absl::InternalError(absl::StrCat(
      command, ": ", status < 0 ? "timed out" : absl::StrCat("exit ", status),
      ": ", child.Err()));
}

int SocketIn(const std::string& netns, int type) {
  int result = -1;
  // A thread of its own enters the namespace, so the caller's stays as it
  // was; the socket keeps the namespace it was made in.
  std::thread([&] {
    // The thread is joined before result is read, so the plain int needs no lock. Both descriptors
    // are close-on-exec, which keeps them out of programs started later.
    const std::string path = "/run/netns/" + netns;
    const int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) return;
    if (::setns(ns, CLONE_NEWNET) == 0) {
      result = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    }
    ::close(ns);
  }).join();
  return result;
}

NamespacePair::NamespacePair(std::string ip)
    : ip_(std::move(ip)),
      server_(UniqueName("server")),
      client_(UniqueName("client")) {}

NamespacePair::~NamespacePair() {
  for (const std::string& name : created_) {
    (void)Ip({"netns", "delete", name});
  }
}

absl::Status NamespacePair::Ip(const std::vector<std::string>& args) {
  return Run(ip_, args, 10s);
}

absl::Status NamespacePair::Create() {
  // A failed deletion is ignored here: the new names differ from the stale ones, so a leftover
  // does not stand in the way.
  for (const std::string& name : StaleNamespaces()) {
    (void)Ip({"netns", "delete", name});
  }
  for (const std::string& name : {server_, client_}) {
    if (auto status = Ip({"netns", "add", name}); !status.ok()) return status;
    // Recorded straight after the add, so that a failure in a later step still leaves the
    // destructor something to delete.
    created_.push_back(name);
  }
  // Both ends are made inside their namespaces: nothing appears in ours.
  if (auto status = Ip({"link", "add", "veth0", "netns", server_, "type",
                        "veth", "peer", "name", "veth0", "netns", client_});
      !status.ok()) {
    return status;
  }
  const std::pair<const std::string&, const char*> ends[] = {
      {server_, kServerAddress}, {client_, kClientAddress}};
  for (const auto& [name, address] : ends) {
    const std::vector<std::vector<std::string>> steps = {
        {"-n", name, "address", "add", absl::StrCat(address, "/30"), "dev",
         "veth0"},
        {"-n", name, "link", "set", "veth0", "up"},
        {"-n", name, "link", "set", "lo", "up"}};
    for (const auto& step : steps) {
      if (auto status = Ip(step); !status.ok()) return status;
    }
  }
  return absl::OkStatus();
}

}  // namespace e2e
