// The target key: what identifies a frontend target for the one-server-per-
// target rule. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace markwright::instance {

// host ":" port of an http or https target URL, e.g. "loopback:3000" for
// http://localhost:3000. The host is lower-cased without a trailing dot;
// "localhost" and every loopback address become "loopback"; an IPv6 host
// is written in brackets. The port defaults to 80 or 443 by scheme and is
// written without leading zeros. Fails with "target must be an http or https
// URL: %q" or "invalid frontend port %q".
base::Result<std::string> TargetKey(std::string_view target);

// The base name of a key's files in the runtime directory: the lower-case
// hexadecimal SHA-256 of the key (".lock" and ".json" are appended).
std::string fileBase(std::string_view key);

}  // namespace markwright::instance
