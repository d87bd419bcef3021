#include "api/hash.h"

#include <openssl/evp.h>

#include <string>

#include "text/hex.h"

namespace api {

std::string AccountHash(std::string_view username, std::string_view password) {
  std::string text;
  text.reserve(username.size() + 1 + password.size());
  text.append(username).append(":").append(password);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // MD5 through EVP cannot fail short of memory exhaustion; an all-zero
  // digest would then name no account.
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr) !=
      1) {
    size = 16;
    std::fill(digest, digest + size, 0);
  }
  return text::LowerHex(digest, size);
}

}  // namespace api
