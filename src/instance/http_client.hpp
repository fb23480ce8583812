// A minimal HTTP/1.1 client for talking to a previous instance: one request
// per connection, no proxy, no redirects, a time limit for the whole
// exchange. Blocks the calling thread; safe to call from several threads.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "instance/context.hpp"

namespace markwright::instance {

struct HttpAnswer {
  int status = 0;
  std::string body;  // at most the first 4096 bytes
};

struct TransportError {
  enum Kind {
    timeout,    // the time limit or the context's deadline ran out
    cancelled,  // the context's token was cancelled
    other,      // no connection, a broken connection, an unusable URL, ...
  };
  Kind kind;
  base::Error error;  // "<METHOD> <url>: <reason>"
};

// Sends method (with no body) to url, an "http://" URL, with the header
// "Authorization: Bearer <token>", and reads the answer's status line,
// headers and up to 4096 bytes of its body. The exchange (name resolution
// included) ends after limit or when ctx ends, whichever comes first; a
// failure before the headers arrived, or a time-out or cancellation while
// the body is read, is a TransportError. The token never appears in errors.
std::expected<HttpAnswer, TransportError> sendRequest(const Context& ctx, std::string_view method,
                                                      const std::string& url,
                                                      std::string_view token,
                                                      std::chrono::milliseconds limit);

}  // namespace markwright::instance
