// The dev server's URL and the rewriting of request targets for it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace markwright::proxy {

struct TargetUrl {
  std::string text;      // as given
  std::string scheme;    // "http" or "https" (lower case)
  std::string host;      // without brackets
  std::string port;      // explicit or the scheme's default
  std::string path;      // escaped form, may be empty
  std::string rawQuery;  // without "?"
  bool tls() const { return scheme == "https"; }
  std::string hostPort() const;  // host:port, IPv6 in brackets
};

// "parse target: ..." when the text is no URL; "target must include a host:
// %q" when it has no scheme or no host.
base::Result<TargetUrl> parseTarget(std::string_view text);

// The request target sent to the dev server for the browser's request
// target: the target's path and the request's joined with one slash, and
// the two queries joined with "&".
std::string outboundTarget(const TargetUrl& target, std::string_view requestTarget);

// The browser's request target as a route: the path in escaped form ("/"
// when empty) and the query when the request line has one.
std::string routeOf(std::string_view requestTarget);

// The percent-decoded path of a request target (without the query).
std::string decodedPath(std::string_view requestTarget);

// The cleaned form of a decoded path: no repeated slashes, no "." or ".."
// segments, a trailing slash kept. Equal to the input when it is clean.
std::string cleanPath(std::string_view path);

// Escapes a decoded path for a Location header.
std::string escapePath(std::string_view path);

}  // namespace markwright::proxy
