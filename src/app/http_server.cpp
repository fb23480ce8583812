/*
 * Runs an HTTP/1.x accept loop and one coroutine per connection, handing each parsed request
 * header to a proxy handler. acceptLoop puts each accepted socket on its own strand, records it in
 * conns_ under mu_ and spawns session, whose cancellation slot is wired to the connection's stop
 * signal. session moves the connection between idle, active and upgraded under mu_ and notifies
 * changed_, which shutdown and waitForConnections wait on. The shutdown calls first set closing_
 * and close the acceptor, then close chosen connections by posting to their strands.
 */
#include "app/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <future>

namespace markwright::app {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Awaited operations using this token yield their error code in a tuple instead of throwing, so
// failures are handled inline.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kHeaderTimeout = std::chrono::seconds(10);

enum State { kIdle = 0, kActive = 1, kUpgraded = 2 };

}  // namespace

// Per-connection state shared between its session coroutine, which runs on the stream's strand,
// and the server's shutdown calls on other threads.
struct HttpServer::Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}

  beast::tcp_stream stream;        // used only on its strand
  asio::cancellation_signal stop;  // used only on its strand
  int state = kIdle;               // guarded by the server's mu_
  bool closed = false;             // used only on its strand

  // Ends the connection from any thread: cancels what its coroutine awaits
  // and closes the socket, on the connection's strand.
  static void close(const std::shared_ptr<Connection>& self) {
    // Posting runs the body on the stream's strand, so closed and the socket are only touched
    // there; a second close finds closed set and does nothing.
    asio::post(self->stream.get_executor(), [self] {
      if (self->closed) return;
      self->closed = true;
      // Terminal cancellation reaches the session through the slot bound when it was spawned,
      // aborting whatever wait it is suspended in.
      self->stop.emit(asio::cancellation_type::terminal);
      beast::error_code ec;
      self->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      self->stream.close();
    });
  }
};

HttpServer::HttpServer(asio::io_context& ioc, tcp::acceptor acceptor, proxy::Handler& handler)
    : ioc_(ioc), acceptor_(std::move(acceptor)), handler_(handler) {
  beast::error_code ec;
  endpoint_ = acceptor_.local_endpoint(ec);
}

HttpServer::~HttpServer() = default;

base::Error HttpServer::serverClosed() { return base::Error("http: Server closed"); }

void HttpServer::start(Done done) {
  done_ = std::move(done);
  asio::co_spawn(acceptor_.get_executor(), acceptLoop(), asio::detached);
}

asio::awaitable<void> HttpServer::acceptLoop() {
  base::Status result;
  for (;;) {
    // Each accepted socket gets its own strand, so a session's handlers never run concurrently
    // with each other or with Connection::close.
    tcp::socket socket(asio::make_strand(ioc_));
    auto [ec] = co_await acceptor_.async_accept(socket, kTuple);
    if (ec) {
      bool closing;
      {
        std::lock_guard lock(mu_);
        closing = closing_;
      }
      // closing_ is read under mu_ because stopAccepting sets it from another thread before
      // closing the acceptor, which is what makes the pending accept fail.
      if (closing || ec == asio::error::operation_aborted) {
        result = std::unexpected(serverClosed());
        break;
      }
      // Running out of descriptors passes; anything else ends serving.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::connection_aborted) {
        // Pausing 50 ms before retrying keeps a lasting resource shortage from spinning the loop.
        asio::steady_timer pause(acceptor_.get_executor(), std::chrono::milliseconds(50));
        co_await pause.async_wait(kTuple);
        continue;
      }
      result = std::unexpected(base::Error("accept: " + ec.message()));
      break;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<Connection>(std::move(socket));
    {
      std::lock_guard lock(mu_);
      // Checking closing_ and inserting under the same lock means a shutdown either sees this
      // connection in conns_ or it is closed here and never served.
      if (closing_) {
        beast::error_code ignored;
        conn->stream.socket().close(ignored);
        continue;
      }
      conns_.insert(conn);
    }
    asio::co_spawn(conn->stream.get_executor(), session(conn),
                   asio::bind_cancellation_slot(conn->stop.slot(), asio::detached));
  }
  if (done_) done_(result);
}

void HttpServer::setState(Connection& conn, int state) {
  std::lock_guard lock(mu_);
  conn.state = state;
  changed_.notify_all();
}

void HttpServer::forget(const std::shared_ptr<Connection>& conn) {
  std::lock_guard lock(mu_);
  conns_.erase(conn);
  changed_.notify_all();
}

asio::awaitable<void> HttpServer::session(std::shared_ptr<Connection> conn) {
  beast::flat_buffer buffer;
  tcp::endpoint remote;
  {
    beast::error_code ec;
    remote = conn->stream.socket().remote_endpoint(ec);
  }
  try {
    for (;;) {
      // Idle until the next request begins; no limit on idle keep-alive.
      if (buffer.size() == 0) {
        // Waiting for readability before taking the lock keeps a connection kIdle between
        // requests, so shutdown's idle sweep closes it instead of waiting on it.
        auto [ec] = co_await conn->stream.socket().async_wait(tcp::socket::wait_read, kTuple);
        if (ec) break;
      }
      {
        std::lock_guard lock(mu_);
        if (closing_) break;
        conn->state = kActive;
      }
      // Only the header is parsed here; the parser, stream and leftover buffer are handed to the
      // handler in the exchange.
      http::request_parser<http::empty_body> parser;
      parser.header_limit(1024 * 1024);
      parser.body_limit(boost::none);
      // The 10 s limit covers only the header read; expires_never afterwards lets the handler and
      // idle waits run without a deadline.
      conn->stream.expires_after(kHeaderTimeout);
      auto [ec, n] = co_await http::async_read_header(conn->stream, buffer, parser, kTuple);
      conn->stream.expires_never();
      if (ec) {
        if (ec != http::error::end_of_stream && ec != beast::error::timeout &&
            ec != asio::error::operation_aborted && ec != asio::error::connection_reset &&
            ec != asio::error::eof) {
          // A malformed request: answer it plainly and hang up.
          const bool tooLarge = ec == http::error::header_limit;
          std::string_view answer =
              tooLarge ? "HTTP/1.1 431 Request Header Fields Too Large\r\n"
                         "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
                         "431 Request Header Fields Too Large"
                       : "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                         "Connection: close\r\n\r\n400 Bad Request";
          conn->stream.expires_after(std::chrono::seconds(5));
          co_await asio::async_write(conn->stream, asio::buffer(answer), kTuple);
        }
        break;
      }
      bool upgraded = false;
      // The callback marks the connection upgraded under mu_, which excludes it from closeNow and
      // from shutdown's wait for active connections.
      proxy::Exchange exchange{conn->stream, buffer, parser, remote, [&] {
                                 upgraded = true;
                                 setState(*conn, kUpgraded);
                               }};
      const proxy::After after = co_await handler_.serve(exchange);
      // After an upgrade, or when the handler does not ask for keep-alive, the loop ends and the
      // connection is closed below.
      if (after != proxy::After::keep_alive || upgraded) break;
      {
        std::lock_guard lock(mu_);
        if (closing_) break;  // finish the answer, then hang up
        conn->state = kIdle;
        changed_.notify_all();
      }
    }
  } catch (const boost::system::system_error& e) {
    // Cancellation at shutdown ends the connection quietly.
  } catch (const std::exception& e) {
    // A fault in a handler ends this connection only.
  }
  // Connection::close may already have run on this strand; closed keeps the socket from being shut
  // down twice.
  if (!conn->closed) {
    conn->closed = true;
    beast::error_code ec;
    conn->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    conn->stream.close();
  }
  // Removing it wakes waitForConnections and shutdown through changed_.
  forget(conn);
}

void HttpServer::stopAccepting() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  std::promise<void> closed;
  // Closing on the acceptor's executor aborts the pending async_accept; the caller waits on the
  // promise until the close has run.
  asio::post(acceptor_.get_executor(), [this, &closed] {
    beast::error_code ec;
    acceptor_.close(ec);
    closed.set_value();
  });
  closed.get_future().wait();
}

void HttpServer::closeWhere(bool (*pick)(const Connection&)) {
  // Victims are copied out under mu_ and closed after it is released; close only posts to each
  // strand.
  std::vector<std::shared_ptr<Connection>> victims;
  {
    std::lock_guard lock(mu_);
    for (const auto& c : conns_) {
      if (pick(*c)) victims.push_back(c);
    }
  }
  for (const auto& c : victims) Connection::close(c);
}

bool HttpServer::shutdown(std::chrono::milliseconds limit) {
  stopAccepting();
  closeWhere([](const Connection& c) { return c.state == kIdle; });
  std::unique_lock lock(mu_);
  // Returns true at once when no connection is kActive; otherwise re-checks each time a state
  // change or removal notifies changed_, and returns false if limit passes first.
  return changed_.wait_for(lock, limit, [&] {
    for (const auto& c : conns_) {
      if (c->state == kActive) return false;
    }
    return true;
  });
}

void HttpServer::closeNow() {
  stopAccepting();
  closeWhere([](const Connection& c) { return c.state != kUpgraded; });
}

bool HttpServer::waitForConnections(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return conns_.empty(); });
}

void HttpServer::closeConnections() {
  closeWhere([](const Connection&) { return true; });
}

}  // namespace markwright::app
