#include "devcache/certs.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

extern char** environ;

namespace devcache {
namespace {

// Runs openssl with `args`; its messages go to DIR/NAME.log, which the
// error repeats.
absl::Status OpenSsl(const std::string& dir, const std::string& name,
                     std::vector<std::string> args) {
  const std::string log = dir + "/" + name + ".log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                   O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  args.insert(args.begin(), "openssl");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc =
      posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return absl::InternalError("can not run openssl");
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return absl::OkStatus();
  std::ifstream in(log);
  std::ostringstream text;
  text << in.rdbuf();
  return absl::InternalError("openssl failed for " + name + ": " + text.str());
}

std::vector<std::string> NewKeyArgs(const Pem& out, const std::string& name) {
  return {"req",    "-x509",    "-newkey",
          "ec",     "-pkeyopt", "ec_paramgen_curve:P-256",
          "-nodes", "-keyout",  out.key,
          "-out",   out.cert,   "-days",
          "2",      "-subj",    "/CN=" + name};
}

absl::StatusOr<Pem> Finish(const Pem& pem) {
  // openssl keeps the umask; a key must not be readable by every user.
  if (chmod(pem.key.c_str(), 0600) != 0) {
    return absl::InternalError("can not chmod " + pem.key);
  }
  return pem;
}

}  // namespace

absl::StatusOr<Pem> MakeCA(const std::string& dir, const std::string& name) {
  const Pem pem{dir + "/" + name + ".pem", dir + "/" + name + ".key"};
  if (absl::Status made = OpenSsl(dir, name, NewKeyArgs(pem, name));
      !made.ok()) {
    return made;
  }
  return Finish(pem);
}

absl::StatusOr<Pem> MakeCert(const std::string& dir, const std::string& name,
                             const Pem& ca, const std::string& names) {
  const Pem pem{dir + "/" + name + ".pem", dir + "/" + name + ".key"};
  std::vector<std::string> args = NewKeyArgs(pem, name);
  for (const std::string& arg :
       {std::string("-CA"), ca.cert, std::string("-CAkey"), ca.key,
        std::string("-addext"),
        std::string("basicConstraints=critical,CA:FALSE"),
        std::string("-addext"),
        std::string(names.empty() ? "extendedKeyUsage=clientAuth"
                                  : "extendedKeyUsage=serverAuth")}) {
    args.push_back(arg);
  }
  if (!names.empty()) {
    args.push_back("-addext");
    args.push_back("subjectAltName=" + names);
  }
  if (absl::Status made = OpenSsl(dir, name, std::move(args)); !made.ok()) {
    return made;
  }
  return Finish(pem);
}

}  // namespace devcache
