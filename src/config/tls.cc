/*
 * Checks the TLS files of the cache link by loading them with OpenSSL and then dropping the
 * results; only the status leaves. CacheTLS first settles whether TLS is on, then checks the
 * authority file, then hands the client certificate and key to ClientIdentity. Files are read
 * through ReadNamed, and failures are wrapped by KeyError, so a message begins with the setting at
 * fault. OpenSSL's error queue belongs to the thread, so the helpers empty it after use rather
 * than leave stale errors to later calls.
 */
#include "config/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "config/file.h"

namespace config {
namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

absl::Status KeyError(const std::string& key, const std::string& message) {
  return absl::InvalidArgumentError("cache.tls." + key + ": " + message);
}

std::string MessageOf(const absl::Status& status) {
  return std::string(status.message());
}

// The BIO reads the string's own memory without copying it, so text must outlive the BIO. The size
// fits an int because ReadFile refuses anything over 4 MiB.
BioPtr MemoryBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                &BIO_free);
}

// The file's text; a missing file is an error here, unlike the
// configuration file's.
absl::StatusOr<std::string> ReadNamed(const std::string& key,
                                      const std::string& path) {
  absl::StatusOr<std::optional<std::string>> text = ReadFile(path);
  if (!text.ok()) return KeyError(key, MessageOf(text.status()));
  if (!text->has_value()) {
    // ReadFile reports a missing file as nullopt, without an error, so the usual "open" message is
    // rebuilt from ENOENT.
    return KeyError(key, MessageOf(SystemError("open", path, ENOENT)));
  }
  return **std::move(text);
}

// The first certificate of a text that holds PEM certificates and nothing
// that looks like a damaged one; null otherwise.
X509Ptr FirstCertificate(const std::string& pem) {
  BioPtr bio = MemoryBio(pem);
  X509Ptr first(nullptr, &X509_free);
  // An older error left in the queue could be mistaken for the one that ends the loop.
  ERR_clear_error();
  while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    // Later certificates are parsed only to find damage and are freed at once; the first is the
    // one a private key must match.
    if (first) {
      X509_free(next);
    } else {
      first.reset(next);
    }
  }
  // Reading ends cleanly only where no further PEM block begins.
  const unsigned long error = ERR_peek_last_error();
  // The loop also stops at a block that fails to parse. Only "no start line" means the text simply
  // ran out; another error discards even a good first certificate. An empty text ends this way
  // too, with first still null.
  const bool clean = ERR_GET_LIB(error) == ERR_LIB_PEM &&
                     ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  if (!clean) first.reset();
  return first;
}

// A key protected by a pass phrase is refused, never prompted for.
int NoPassPhrase(char*, int, int, void*) { return -1; }

KeyPtr PrivateKey(const std::string& pem) {
  BioPtr bio = MemoryBio(pem);
  KeyPtr key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, &NoPassPhrase, nullptr),
      &EVP_PKEY_free);
  // The caller learns of failure from the null key alone, so OpenSSL's reasons are dropped.
  ERR_clear_error();
  return key;
}

absl::StatusOr<X509Ptr> Certificates(const std::string& key,
                                     const std::string& path) {
  absl::StatusOr<std::string> text = ReadNamed(key, path);
  if (!text.ok()) return text.status();
  X509Ptr first = FirstCertificate(*text);
  if (!first) return KeyError(key, path + " holds no PEM certificate");
  return first;
}

// A private key that every local user may read is as good as published.
absl::Status PrivateKeyMode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    return KeyError("key", MessageOf(SystemError("stat", path, errno)));
  }
  // Only the read bit for others counts: 0640 passes, 0644 is refused.
  if ((st.st_mode & S_IROTH) == 0) return absl::OkStatus();
  return KeyError(
      "key", absl::StrFormat("%s is readable by every user (mode %04o); make "
                             "it 0600, or 0640 with tarn's group",
                             path, st.st_mode & 07777));
}

absl::Status ClientIdentity(const client::TLS& tls) {
  // True when exactly one of the two is set; the message then names the missing one.
  if (tls.Cert.empty() != tls.Key.empty()) {
    return tls.Key.empty() ? KeyError("key", "required with cache.tls.cert")
                           : KeyError("cert", "required with cache.tls.key");
  }
  if (tls.Cert.empty()) return absl::OkStatus();
  absl::StatusOr<X509Ptr> cert = Certificates("cert", tls.Cert);
  if (!cert.ok()) return cert.status();
  // The mode is checked before the key is read, so a key open to all users is reported as such
  // even if its content is bad too.
  if (absl::Status mode = PrivateKeyMode(tls.Key); !mode.ok()) return mode;
  absl::StatusOr<std::string> text = ReadNamed("key", tls.Key);
  if (!text.ok()) return text.status();
  KeyPtr key = PrivateKey(*text);
  if (!key) {
    return KeyError("key", tls.Key +
                               " holds no PEM private key without a "
                               "pass phrase");
  }
  // Compares the public key in the certificate with that of the private key. A mismatch queues an
  // OpenSSL error, hence the clearing before the result is used.
  const bool match = X509_check_private_key(cert->get(), key.get()) == 1;
  ERR_clear_error();
  if (!match) {
    return KeyError("key", "not the key of the certificate in cache.tls.cert");
  }
  return absl::OkStatus();
}

}  // namespace

absl::Status CacheTLS(const client::TLS& tls) {
  if (!tls.On()) {
    // The other keys alone would leave the link in plaintext while it
    // looks protected.
    for (const auto& [key, value] :
         {std::pair{"cert", &tls.Cert}, std::pair{"key", &tls.Key},
          std::pair{"serverName", &tls.ServerName}}) {
      // The first one set is named, in the order cert, key, serverName.
      if (!value->empty()) {
        return KeyError("ca", absl::StrCat("required with cache.tls.", key,
                                           " (it turns TLS on)"));
      }
    }
    return absl::OkStatus();
  }
  // The certificate itself is not kept; it lives only until the end of this statement.
  if (absl::StatusOr<X509Ptr> ca = Certificates("ca", tls.CA); !ca.ok()) {
    return ca.status();
  }
  return ClientIdentity(tls);
}

}  // namespace config
