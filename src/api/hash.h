// The account hash: how a username and a password name an account.
#ifndef TARN_API_HASH_H_
#define TARN_API_HASH_H_

#include <string>
#include <string_view>

namespace api {

// 32 lower-case hexadecimal digits of the MD5 digest of
// "username:password", bytes taken as they are.
std::string AccountHash(std::string_view username, std::string_view password);

}  // namespace api

#endif  // TARN_API_HASH_H_
