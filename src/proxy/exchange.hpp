// The contract between the HTTP server and the handlers it serves.
//
// The server reads a request's header and hands the handler an Exchange: the
// connection's stream and read buffer, and the header parser (the body, if
// any, is still unread). The handler reads the body as it needs, writes the
// whole answer itself (streaming when it wants) and says how the connection
// goes on. Each connection runs as one coroutine on its own strand; a handler
// that starts further coroutines on the same socket must spawn them on
// stream.get_executor().
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace markwright::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

enum class After {
  keep_alive,  // the answer is complete; read the next request
  close,       // close the connection
  upgraded,    // the handler took the connection over and is done with it
};

struct Exchange {
  beast::tcp_stream& stream;
  beast::flat_buffer& buffer;
  http::request_parser<http::empty_body>& parser;
  asio::ip::tcp::endpoint remote;
  // Called by a handler before it turns the connection into a tunnel or a
  // websocket: from then on graceful shutdown no longer waits for it (the
  // connection tracker still closes it at the end).
  std::function<void()> markUpgraded;

  http::request_parser<http::empty_body>::value_type& request() { return parser.get(); }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

class Handler {
 public:
  virtual ~Handler() = default;
  virtual asio::awaitable<After> serve(Exchange& exchange) = 0;
};

// Writes a small complete answer (body may be empty) and returns how the
// connection goes on: keep_alive when the request allows it and its body, if
// any, was read completely.
asio::awaitable<After> respond(Exchange& exchange, http::status status, Headers headers,
                               std::string body, bool headOnly = false);

// A plain-text refusal: the message and a line feed, text/plain, nosniff.
asio::awaitable<After> respondText(Exchange& exchange, http::status status,
                                   std::string_view message, Headers extraHeaders = {});

// Reads and discards the rest of the request body (up to limit bytes); false
// when it was larger or the read failed, so the connection must close.
asio::awaitable<bool> discardBody(Exchange& exchange, std::size_t limit = 64 * 1024);

}  // namespace markwright::proxy
