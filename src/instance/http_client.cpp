/*
 * Performs one HTTP/1.1 exchange on a private io_context run by the calling thread. A coroutine
 * resolves, connects, writes a bodyless request, then reads the header and at most kBodyLimit body
 * bytes, racing a timer and a watch on the cancel token's descriptor. Whichever of those fires
 * first records a Stop reason through abort, which cancels resolution and closes the socket so
 * that the coroutine's pending operation fails. After io.run returns, gotHeader, bodyDone and stop
 * decide between an answer and a TransportError.
 */
#include "instance/http_client.hpp"

#include <fcntl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <cctype>

#include "base/quote.hpp"

namespace markwright::instance {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// This is both the number of body bytes kept and the size of the stack buffer the read loop fills.
constexpr std::size_t kBodyLimit = 4096;

std::string reason(const error_code& ec) {
  std::string text = ec.message();
  // Only the first letter is lowered, so "Connection refused" becomes "connection refused" and
  // fits after "<what>: ".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string limitText(std::chrono::milliseconds limit) {
  // Whole seconds print as seconds: 5000 ms gives "5s", while 1500 ms gives "1500ms".
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

// Why an exchange was cut short.
enum class Stop { none, timeout, deadline, cancelled };

}  // namespace

std::expected<HttpAnswer, TransportError> sendRequest(const Context& ctx, std::string_view method,
                                                      const std::string& url,
                                                      std::string_view token,
                                                      std::chrono::milliseconds limit) {
  const std::string what = std::string(method) + " " + url;
  const auto fail = [&](TransportError::Kind kind, const std::string& why) {
    const auto cond = kind == TransportError::cancelled ? base::Cond::cancelled : base::Cond::none;
    return std::unexpected(TransportError{kind, base::Error(what + ": " + why, cond)});
  };
  const auto stopped = [&](Stop stop) {
    switch (stop) {
      case Stop::timeout:
        return fail(TransportError::timeout, "request timed out after " + limitText(limit));
      case Stop::deadline:
        // The deadline has passed by now, so ctx.error() reads "context deadline exceeded", yet
        // the kind stays timeout rather than cancelled.
        return fail(TransportError::timeout, ctx.error().message());
      default:
        return fail(TransportError::cancelled, ctx.error().message());
    }
  };
  if (ctx.done()) return stopped(ctx.deadlineExceeded() ? Stop::deadline : Stop::cancelled);

  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail(TransportError::other, "invalid URL");
  if (parsed->scheme() != "http") {
    return fail(TransportError::other,
                "unsupported protocol scheme " + base::quote(parsed->scheme()));
  }
  const std::string host = parsed->host_address();
  // Without an explicit port the HTTP default 80 is used, and a URL with no path requests "/".
  const std::string port = parsed->has_port() ? std::string(parsed->port()) : "80";
  std::string target(parsed->encoded_target());
  if (target.empty()) target = "/";
  const auto verb = http::string_to_verb(method);

  asio::io_context io;
  tcp::resolver resolver(io);
  tcp::socket socket(io);
  Stop stop = Stop::none;
  bool finished = false;
  const auto abort = [&](Stop why) {
    // Only the first cause is kept, and nothing is recorded once the coroutine has completed, so a
    // late timer or watch cannot turn a finished exchange into a failure.
    if (finished || stop != Stop::none) return;
    stop = why;
    resolver.cancel();
    error_code ignored;
    socket.close(ignored);
  };

  const auto limitAt = Context::Clock::now() + limit;
  // The timer fires at the earlier of the request limit and the context deadline; when the two are
  // equal, the deadline is named.
  asio::steady_timer timer(io, std::min(limitAt, ctx.deadline));
  timer.async_wait([&](error_code ec) {
    if (!ec) abort(ctx.deadline <= limitAt ? Stop::deadline : Stop::timeout);
  });
  // The token's descriptor becomes readable once it is cancelled; watch a
  // duplicate so that closing ours leaves the token's alone.
  asio::posix::stream_descriptor cancelWatch(io);
  // When the duplicate cannot be made, no watch is armed, and only the timer can end the exchange
  // early.
  if (const int fd = ::fcntl(ctx.token.fd(), F_DUPFD_CLOEXEC, 0); fd >= 0) {
    cancelWatch.assign(fd);
    cancelWatch.async_wait(asio::posix::stream_descriptor::wait_read, [&](error_code ec) {
      if (!ec) abort(ctx.deadlineExceeded() ? Stop::deadline : Stop::cancelled);
    });
  }

  HttpAnswer answer;
  bool gotHeader = false;
  bool bodyDone = false;
  error_code failure;
  std::exception_ptr crashed;
  auto run = [&]() -> asio::awaitable<void> {
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    auto [resolveError, endpoints] = co_await resolver.async_resolve(host, port, tuple);
    if (resolveError) {
      failure = resolveError;
      co_return;
    }
    auto [connectError, endpoint] = co_await asio::async_connect(socket, endpoints, tuple);
    if (connectError) {
      failure = connectError;
      co_return;
    }

    http::request<http::empty_body> request{verb, target, 11};
    request.set(http::field::host, parsed->encoded_host_and_port());
    request.set(http::field::user_agent, "markwright");
    request.set(http::field::authorization, "Bearer " + std::string(token));
    request.set(http::field::connection, "close");
    request.prepare_payload();
    if (auto [writeError, n] = co_await http::async_write(socket, request, tuple); writeError) {
      failure = writeError;
      co_return;
    }

    boost::beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);  // we stop reading after kBodyLimit bytes ourselves
    if (auto [readError, n] = co_await http::async_read_header(socket, buffer, parser, tuple);
        readError) {
      failure = readError;
      co_return;
    }
    gotHeader = true;
    answer.status = parser.get().result_int();

    char body[kBodyLimit];
    std::size_t used = 0;
    // Each pass points buffer_body at the unused tail of body, and need_buffer only means that
    // tail filled up; the loop stops once the parser is done or all 4096 bytes are used, leaving
    // the rest unread.
    while (!parser.is_done() && used < sizeof body) {
      parser.get().body().data = body + used;
      parser.get().body().size = sizeof body - used;
      auto [readError, n] = co_await http::async_read(socket, buffer, parser, tuple);
      // The parser shrinks body().size by what it wrote: starting from 0 used and 4096 free, a
      // 300-byte read leaves 3796 free, so used becomes 300.
      used = sizeof body - parser.get().body().size;
      if (readError && readError != http::error::need_buffer) {
        failure = readError;
        break;
      }
    }
    answer.body.assign(body, used);
    bodyDone = !failure;
  };
  // Invoke the coroutine here, so that its captures refer to this frame's
  // locals through run itself, which outlives io.run().
  asio::co_spawn(io, run(), [&](std::exception_ptr e) {
    // An exception thrown by the coroutine is kept here and rethrown on the caller's thread after
    // io.run returns.
    crashed = e;
    // Whatever happens to the timer and the watch from here on is too late.
    finished = true;
    timer.cancel();
    cancelWatch.cancel();
  });
  // Returns once no work remains; cancelling the timer and the watch in the completion handler
  // lets it return without waiting for the limit.
  io.run();
  if (crashed) std::rethrow_exception(crashed);

  // The recorded Stop takes precedence over failure, because after abort that error only reflects
  // the closed socket or the cancelled resolver.
  if (!gotHeader) {
    if (stop != Stop::none) return stopped(stop);
    return fail(TransportError::other, reason(failure));
  }
  // A body cut short by the time limit or the context is not an answer.
  if (!bodyDone && stop != Stop::none) return stopped(stop);
  return answer;
}

}  // namespace markwright::instance
