// The registry's uses of OpenSSL: digests for file names, the shutdown token
// and its comparison. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace markwright::instance {

// The SHA-256 digest of data as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);

// 32 bytes from the cryptographically secure random source as 64 lower-case
// hexadecimal digits.
base::Result<std::string> newToken();

// Whether a and b are equal, in time that depends only on their lengths.
bool sameSecret(std::string_view a, std::string_view b);

}  // namespace markwright::instance
