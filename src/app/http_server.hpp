// The HTTP/1.x server of the proxy: an accept loop on an io_context, one
// coroutine per connection on its own strand, a 10 s limit on reading a
// request header, graceful shutdown and a connection tracker.
//
// Connections are idle (waiting for a request), active (a request is being
// handled) or upgraded (taken over by a handler: tunnels, websockets). The
// graceful shutdown waits only for active ones; closeConnections() ends every
// connection still open, upgraded ones included.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "base/error.hpp"
#include "proxy/exchange.hpp"

namespace markwright::app {

class HttpServer {
 public:
  using Done = std::function<void(base::Status)>;

  // The acceptor is open and listening; requests go to handler, which must
  // outlive the server.
  HttpServer(boost::asio::io_context& ioc, boost::asio::ip::tcp::acceptor acceptor,
             proxy::Handler& handler);
  ~HttpServer();

  // Starts the accept loop. done is called once, from an I/O thread, with the
  // serving result: a serverClosed() error after shutdown() or closeNow(),
  // otherwise the accept failure that ended serving.
  void start(Done done);

  // Stops accepting, closes idle connections and waits up to limit for
  // active requests to finish. Returns false when the limit ran out.
  // Called from a thread that does not run the io_context.
  bool shutdown(std::chrono::milliseconds limit);

  // Stops accepting and closes every connection that is not upgraded.
  void closeNow();

  // Closes every connection accepted and still open, upgraded ones included.
  void closeConnections();

  // Waits up to limit until every connection has ended.
  bool waitForConnections(std::chrono::milliseconds limit);

  boost::asio::ip::tcp::endpoint localEndpoint() const { return endpoint_; }

  static base::Error serverClosed();

  struct Connection;

 private:
  void stopAccepting();
  void closeWhere(bool (*pick)(const Connection&));
  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> session(std::shared_ptr<Connection> conn);
  void setState(Connection& conn, int state);
  void forget(const std::shared_ptr<Connection>& conn);

  boost::asio::io_context& ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint endpoint_;
  proxy::Handler& handler_;
  Done done_;

  std::mutex mu_;
  std::condition_variable changed_;
  bool closing_ = false;                         // guarded by mu_
  std::set<std::shared_ptr<Connection>> conns_;  // guarded by mu_
};

}  // namespace markwright::app
