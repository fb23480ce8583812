// Small synchronous HTTP peers for tests: an upstream server that runs a
// handler per connection, and client helpers with time limits.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace markwright::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// A server on 127.0.0.1 port 0. For each accepted connection it calls the
// handler on a thread of its own; the handler reads and writes as it likes.
// The destructor closes every socket and joins the threads.
class Upstream {
 public:
  struct Conn {
    tcp::socket& socket;
    beast::flat_buffer buffer;
    // Reads the next request; false at the end of the connection.
    bool read(Request& req);
    void write(Response& res);
    void writeRaw(std::string_view bytes);
  };
  using Handler = std::function<void(Conn&)>;

  explicit Upstream(Handler handler);
  ~Upstream();

  unsigned short port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }

  // A handler that answers every request on the connection with fn(req).
  static Handler each(std::function<Response(const Request&)> fn);

 private:
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::mutex mu_;
  std::list<tcp::socket> sockets_;  // guarded by mu_
  std::list<std::thread> threads_;  // guarded by mu_
};

// A plain response with a body and content type.
Response makeResponse(http::status status, std::string contentType, std::string body);

// Connects to 127.0.0.1:port with a read/write limit of 20 s per operation.
class Client {
 public:
  explicit Client(unsigned short port);
  Response send(Request req, bool head = false);
  void writeRaw(std::string_view bytes);
  // Reads until the peer closes or 20 s pass.
  std::string readAll();
  tcp::socket& socket() { return socket_; }
  beast::flat_buffer& buffer() { return buffer_; }

 private:
  asio::io_context ioc_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// One request on a fresh connection.
Response fetch(unsigned short port, http::verb method, std::string target,
               std::vector<std::pair<std::string, std::string>> headers = {},
               std::string body = {});

}  // namespace markwright::testing
