// The proxy server's driver: validates the options, listens, serves until
// interrupted (or replaced, or serving fails) and shuts down in order.
#pragma once

#include <cstdint>
#include <string>

#include "base/cancel.hpp"
#include "base/error.hpp"

namespace markwright::app {

// The server options of the main option set, as parsed.
struct ServerOptions {
  std::string target = "http://localhost:3000";
  std::string host = "localhost";
  std::int64_t port = 3100;
  std::string projectRoot;  // empty: the current directory
};

// "http://" in front of a target that names no scheme.
std::string normaliseTarget(std::string_view target);

// The URL under which the server is reached: localhost for an empty or
// unspecified host, IPv6 literals in brackets.
std::string publicUrl(const std::string& host, unsigned short port);

base::Status runServer(const base::CancelToken& interrupt, const ServerOptions& options);

}  // namespace markwright::app
