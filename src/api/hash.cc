#include "api/hash.h"

#include <openssl/evp.h>

#include <string>

#include "text/hex.h"

namespace api {
namespace {

// MD5 looked up once: EVP_md5() makes OpenSSL 3 look the algorithm up again
// in its provider store on every digest, costing more than the digest.
const EVP_MD* Md5() {
  static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return fetched != nullptr ? fetched : EVP_md5();
}

}  // namespace

std::string AccountHash(std::string_view username, std::string_view password) {
  std::string text;
  text.reserve(username.size() + 1 + password.size());
  text.append(username).append(":").append(password);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // MD5 through EVP cannot fail short of memory exhaustion; an all-zero
  // digest would then name no account.
  if (EVP_Digest(text.data(), text.size(), digest, &size, Md5(), nullptr) !=
      1) {
    size = 16;
    std::fill(digest, digest + size, 0);
  }
  return text::LowerHex(digest, size);
}

}  // namespace api
