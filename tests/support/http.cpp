/*
 * Implements the test HTTP peers over blocking Boost.Beast calls. Upstream binds a loopback
 * listener, and a background thread accepts connections, stores each socket in a list and runs the
 * handler on a new thread for each connection. Its destructor unblocks accept, shuts every socket
 * and joins all threads. Client holds one connection whose leftover read buffer feeds readAll, and
 * fetch sends a single request on a fresh Client. Both sides set 20 s socket timeouts so a stuck
 * peer fails a read or write instead of hanging.
 */
#include "support/http.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace markwright::testing {

namespace {

// Kernel timeouts make any later blocking read or write on the socket fail with an error after 20
// s instead of waiting forever.
void setTimeouts(tcp::socket& s) {
  timeval tv{20, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

bool Upstream::Conn::read(Request& req) {
  beast::error_code ec;
  http::request_parser<http::string_body> parser;
  // Lifts Beast's default body size cap so large test bodies parse; any read error, including the
  // peer closing, ends the connection as false.
  parser.body_limit(boost::none);
  http::read(socket, buffer, parser, ec);
  if (ec) return false;
  req = parser.release();
  return true;
}

void Upstream::Conn::write(Response& res) {
  beast::error_code ec;
  http::write(socket, res, ec);
}

void Upstream::Conn::writeRaw(std::string_view bytes) {
  beast::error_code ec;
  asio::write(socket, asio::buffer(bytes.data(), bytes.size()), ec);
}

Upstream::Upstream(Handler handler) : acceptor_(ioc_) {
  // Port 0 lets the system pick a free port, which is read back after bind.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  acceptThread_ = std::thread([this, handler = std::move(handler)] {
    for (;;) {
      beast::error_code ec;
      tcp::socket s(ioc_);
      acceptor_.accept(s, ec);
      // The destructor shuts and closes the acceptor to make this blocking accept fail; stopping_
      // then ends the loop.
      if (ec || stopping_) return;
      ++accepted_;
      setTimeouts(s);
      std::lock_guard lock(mu_);
      // std::list never moves existing elements, so the reference taken for the handler thread
      // stays valid as more sockets are added.
      sockets_.push_back(std::move(s));
      tcp::socket& sock = sockets_.back();
      threads_.emplace_back([&sock, handler] {
        Conn conn{sock, {}};
        handler(conn);
        beast::error_code ignored;
        // Half-closing lets the client see end of stream once the handler returns.
        sock.shutdown(tcp::socket::shutdown_send, ignored);
      });
    }
  });
}

Upstream::~Upstream() {
  stopping_ = true;
  beast::error_code ec;
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  acceptor_.close(ec);
  acceptThread_.join();
  std::lock_guard lock(mu_);
  for (auto& s : sockets_) ::shutdown(s.native_handle(), SHUT_RDWR);
  for (auto& t : threads_) t.join();
}

Upstream::Handler Upstream::each(std::function<Response(const Request&)> fn) {
  return [fn](Conn& conn) {
    Request req;
    while (conn.read(req)) {
      Response res = fn(req);
      res.version(11);
      // Decided before writing: the connection continues only if both request and response allow
      // keep-alive, e.g. an HTTP/1.1 request without Connection: close.
      const bool keep = req.keep_alive() && res.keep_alive();
      conn.write(res);
      if (!keep) return;
      req = {};
    }
  };
}

Response makeResponse(http::status status, std::string contentType, std::string body) {
  Response res{status, 11};
  if (!contentType.empty()) res.set(http::field::content_type, contentType);
  res.body() = std::move(body);
  // Sets Content-Length from the body size.
  res.prepare_payload();
  return res;
}

Client::Client(unsigned short port) : socket_(ioc_) {
  socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  setTimeouts(socket_);
}

Response Client::send(Request req, bool head) {
  // A Content-Length already set is kept unchanged.
  if (!req.has_content_length() && !req.body().empty()) req.prepare_payload();
  http::write(socket_, req);
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  // HEAD answers carry a Content-Length but no body, and skip stops the parser from waiting for
  // one; these overloads without error_code throw on failure.
  if (head) parser.skip(true);
  http::read(socket_, buffer_, parser);
  return parser.release();
}

void Client::writeRaw(std::string_view bytes) {
  asio::write(socket_, asio::buffer(bytes.data(), bytes.size()));
}

std::string Client::readAll() {
  // Starts with bytes already buffered past the last parsed response, then reads until an error,
  // which is end of stream or the 20 s timeout.
  std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  buffer_.consume(buffer_.size());
  char buf[65536];
  for (;;) {
    beast::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec) break;
  }
  return out;
}

Response fetch(unsigned short port, http::verb method, std::string target,
               std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  Client c(port);
  Request req{method, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (auto& [k, v] : headers) req.set(k, v);
  req.body() = std::move(body);
  if (!req.body().empty()) req.prepare_payload();
  // The Client and its connection close when this returns.
  return c.send(std::move(req), method == http::verb::head);
}

}  // namespace markwright::testing
