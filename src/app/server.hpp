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

base::Status runServer(const base::CancelToken& interrupt, const ServerOptions& options);

}  // namespace markwright::app
