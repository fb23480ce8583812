/*
 * Helpers for handlers that answer with a small, complete response. respond first drains any
 * unread request body through discardBody. The connection is kept alive only when the stream is
 * positioned at the start of the next request. respondText wraps respond with plain-text headers
 * and a trailing line feed.
 */
#include "proxy/exchange.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace markwright::proxy {

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}

asio::awaitable<bool> discardBody(Exchange& ex, std::size_t limit) {
  if (ex.parser.is_done()) co_return true;
  // The buffer_body parser takes over the already parsed header, which leaves ex.parser
  // moved-from.
  http::request_parser<http::buffer_body> body(std::move(ex.parser));
  char buf[8192];
  std::size_t total = 0;
  while (!body.is_done()) {
    body.get().body().data = buf;
    body.get().body().size = sizeof buf;
    auto [ec, n] = co_await http::async_read(ex.stream, ex.buffer, body, kTuple);
    // need_buffer only means the 8192-byte buffer filled up, so it is not treated as a failure.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return false;
    // After the read, body().size holds the unused space, so the bytes consumed are 8192 minus
    // that remainder.
    total += sizeof buf - body.get().body().size;
    // The check runs after each read. With the default 64 KiB limit, a body of exactly 65536 bytes
    // passes, and one byte more fails.
    if (total > limit) co_return false;
  }
  co_return true;
}

asio::awaitable<After> respond(Exchange& ex, http::status status, Headers headers, std::string body,
                               bool headOnly) {
  // Read before discardBody, which moves the parser (and its message) away.
  const unsigned version = ex.request().version();
  const bool requestKeepAlive = ex.request().keep_alive();
  const bool bodyRead = co_await discardBody(ex);
  http::response<http::string_body> res{status, version};
  for (const auto& [name, value] : headers) res.set(name, value);
  const std::size_t length = body.size();
  res.body() = headOnly ? std::string() : std::move(body);
  // The length is taken from the original body, so a HEAD answer announces the size a GET would
  // have received.
  res.content_length(length);
  // If the body was not fully drained, leftover bytes would be parsed as the next request, so the
  // connection must close.
  const bool keepAlive = bodyRead && requestKeepAlive;
  res.keep_alive(keepAlive);
  http::response_serializer<http::string_body> sr{res};
  // split(true) makes the serializer stop after the header, which async_write_header then writes
  // alone.
  if (headOnly) sr.split(true);
  boost::system::error_code ec;
  if (headOnly) {
    std::tie(ec, std::ignore) = co_await http::async_write_header(ex.stream, sr, kTuple);
  } else {
    std::tie(ec, std::ignore) = co_await http::async_write(ex.stream, sr, kTuple);
  }
  if (ec) co_return After::close;
  co_return keepAlive ? After::keep_alive : After::close;
}

asio::awaitable<After> respondText(Exchange& ex, http::status status, std::string_view message,
                                   Headers extraHeaders) {
  Headers headers{{"Content-Type", "text/plain; charset=utf-8"},
                  {"X-Content-Type-Options", "nosniff"}};
  headers.insert(headers.end(), extraHeaders.begin(), extraHeaders.end());
  // A HEAD request gets the same header but no body.
  const bool head = ex.request().method() == http::verb::head;
  co_return co_await respond(ex, status, std::move(headers), std::string(message) + "\n", head);
}

}  // namespace markwright::proxy
