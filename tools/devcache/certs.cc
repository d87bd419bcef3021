/*
 * Makes key and certificate pairs by running the openssl command and returns the paths of the
 * files it wrote. Both public functions start from the same argument list, which by itself gives a
 * self-signed certificate; the one for leaf certificates appends the signing authority and the
 * extensions. Each then runs the command and, only if that succeeded, tightens the mode of the
 * key. File names come from the given name alone, so a second call with the same folder and name
 * writes to the same paths.
 */
#include "devcache/certs.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

#include "process/child.h"

namespace devcache {
namespace {

// Runs openssl with `args`; its messages go to DIR/NAME.log, which the
// error repeats.
absl::Status OpenSsl(const std::string& dir, const std::string& name,
                     const std::vector<std::string>& args) {
  const std::string log = dir + "/" + name + ".log";
  process::Options options;
  options.output_file = log;
  options.truncate_output = true;
  options.output_mode = 0600;
  // With no input to read, openssl cannot sit waiting for an answer at a prompt.
  options.stdin_from_null = true;
  process::Child openssl("openssl", args, options);
  if (!openssl.status().ok()) return absl::InternalError("can not run openssl");
  // Any result other than 0 within this one-minute wait counts as failure, and the log is then
  // read back for the message.
  if (openssl.Wait(std::chrono::minutes(1)) == 0) return absl::OkStatus();
  std::ifstream in(log);
  std::ostringstream text;
  text << in.rdbuf();
  return absl::InternalError("openssl failed for " + name + ": " + text.str());
}

// "-nodes" leaves the private key unencrypted, so no passphrase is needed to write or load it.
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
  // "-CA" and "-CAkey" make "req -x509" sign with that authority instead of the new key. The
  // literals are wrapped in std::string because a braced list in a range-for needs one element
  // type.
  for (const std::string& arg :
       {std::string("-CA"), ca.cert, std::string("-CAkey"), ca.key,
        std::string("-addext"),
        std::string("basicConstraints=critical,CA:FALSE"),
        std::string("-addext"),
        std::string(names.empty() ? "extendedKeyUsage=clientAuth"
                                  : "extendedKeyUsage=serverAuth")}) {
    args.push_back(arg);
  }
  // A server's host names and addresses go in here; a client certificate carries only its common
  // name.
  if (!names.empty()) {
    args.push_back("-addext");
    args.push_back("subjectAltName=" + names);
  }
  if (absl::Status made = OpenSsl(dir, name, args); !made.ok()) {
    return made;
  }
  return Finish(pem);
}

}  // namespace devcache
