// The proxy server running inside the test process on 127.0.0.1 port 0,
// with or without a hub.
#pragma once

#include <boost/asio/io_context.hpp>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "app/http_server.hpp"
#include "proxy/server.hpp"

namespace markwright::testing {

class InProcessServer {
 public:
  explicit InProcessServer(const std::string& target, proxy::Handler* hub = nullptr);
  ~InProcessServer();

  // Graceful shutdown within limit, then every connection closed; returns
  // whether the graceful part finished in time.
  bool stop(std::chrono::milliseconds limit);
  unsigned short port() const { return port_; }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::unique_ptr<proxy::Server> proxy_;
  std::unique_ptr<app::HttpServer> server_;
  std::promise<void> served_;
  std::vector<std::thread> threads_;
  unsigned short port_ = 0;
  bool stopped_ = false;
};

}  // namespace markwright::testing
