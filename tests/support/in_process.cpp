/*
 * Starts the proxy server on a loopback port picked by the system and serves it with two threads
 * running one io_context, which a work guard keeps from returning while idle; stop tears it down
 * in order.
 */
#include "support/in_process.hpp"

namespace markwright::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

InProcessServer::InProcessServer(const std::string& target, proxy::Handler* hub)
    : work_(asio::make_work_guard(ioc_)) {
  proxy_ = std::move(*proxy::Server::New(target, hub));
  tcp::acceptor acceptor(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = acceptor.local_endpoint().port();
  server_ = std::make_unique<app::HttpServer>(ioc_, std::move(acceptor), *proxy_);
  // The promise is fulfilled when serving ends; stop waits on it before closing connections.
  server_->start([this](base::Status) { served_.set_value(); });
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
}

InProcessServer::~InProcessServer() {
  // Falls back to a 100 ms graceful limit when the test never called stop.
  if (!stopped_) stop(std::chrono::milliseconds(100));
}

bool InProcessServer::stop(std::chrono::milliseconds limit) {
  stopped_ = true;
  const bool graceful = server_->shutdown(limit);
  if (!graceful) server_->closeNow();
  served_.get_future().wait();
  server_->closeConnections();
  server_->waitForConnections(std::chrono::seconds(5));
  work_.reset();
  ioc_.stop();
  for (auto& t : threads_) t.join();
  return graceful;
}

}  // namespace markwright::testing
