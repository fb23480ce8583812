#include "app/server.hpp"

#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/http_server.hpp"
#include "base/log.hpp"
#include "instance/lease.hpp"
#include "instance/target_key.hpp"
#include "proxy/server.hpp"
#include "proxy/target.hpp"
#include "session/hub.hpp"

namespace markwright::app {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kShutdownLimit = std::chrono::seconds(5);

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

bool isUnspecified(const std::string& host) {
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  return !ec && addr.is_unspecified();
}

// The host option as the public URL shows it.
std::string displayHost(const std::string& host) {
  if (host.empty() || isUnspecified(host)) return "localhost";
  return host;
}

// The address to listen on for the host option: for a name, its first IPv4
// address if it has one; for no host, every interface.
base::Result<tcp::endpoint> resolveListen(asio::io_context& ioc, const std::string& host,
                                          std::int64_t port) {
  const std::string address = joinHostPort(host, std::to_string(port));
  if (port < 0 || port > 65535) {
    return base::fail("address " + std::to_string(port) + ": invalid port");
  }
  const auto p = static_cast<unsigned short>(port);
  if (host.empty()) return tcp::endpoint(tcp::v6(), p);
  boost::system::error_code ec;
  std::string literal = host;
  if (auto zone = literal.find('%');
      zone != std::string::npos && literal.find(':') != std::string::npos) {
    // keep scoped addresses as they are
  }
  const auto addr = asio::ip::make_address(literal, ec);
  if (!ec) return tcp::endpoint(addr, p);
  tcp::resolver resolver(ioc);
  const auto results = resolver.resolve(host, std::to_string(port), ec);
  if (ec || results.empty()) {
    return base::fail("lookup " + host + ": no such host");
  }
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) return r.endpoint();
  }
  return results.begin()->endpoint();
}

base::Result<tcp::acceptor> listen(asio::io_context& ioc, tcp::endpoint endpoint,
                                   const std::string& address, bool anyInterface) {
  auto failure = [&](const char* op, const boost::system::error_code& ec) {
    return base::fail("listen on " + address +
                      " (only instances for the same frontend target are replaced): listen tcp " +
                      address + ": " + op + ": " + base::errnoText(ec.value()));
  };
  tcp::acceptor acceptor(ioc);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec && anyInterface) {  // no IPv6 here: all IPv4 interfaces instead
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return failure("socket", ec);
  if (endpoint.protocol() == tcp::v6() && anyInterface) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return failure("bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failure("listen", ec);
  return acceptor;
}

// The lease's two endpoints ahead of everything else; every other request
// goes on to the proxy router unchanged.
class LeaseHandler : public proxy::Handler {
 public:
  LeaseHandler(instance::Lease& lease, proxy::Handler& next) : lease_(lease), next_(next) {}

  asio::awaitable<proxy::After> serve(proxy::Exchange& ex) override {
    const auto& req = ex.request();
    instance::LeaseRequest lr;
    lr.path = proxy::decodedPath(req.target());
    if (lr.path != "/__markwright/instance" && lr.path != "/__markwright/shutdown") {
      co_return co_await next_.serve(ex);
    }
    lr.method = std::string(req.method_string());
    lr.origin = std::string(req[boost::beast::http::field::origin]);
    lr.secFetchSite = std::string(req["Sec-Fetch-Site"]);
    if (auto it = req.find(boost::beast::http::field::authorization); it != req.end()) {
      lr.authorization = std::string(it->value());
    }
    auto answer = lease_.handle(lr);
    if (!answer) co_return co_await next_.serve(ex);
    proxy::Headers headers(answer->headers.begin(), answer->headers.end());
    co_return co_await proxy::respond(ex, static_cast<boost::beast::http::status>(answer->status),
                                      std::move(headers), std::move(answer->body),
                                      req.method() == boost::beast::http::verb::head);
  }

 private:
  instance::Lease& lease_;
  proxy::Handler& next_;
};

// The listener's address as host:port, IPv6 in brackets.
std::string addressOf(const tcp::endpoint& endpoint) {
  return joinHostPort(endpoint.address().to_string(), std::to_string(endpoint.port()));
}

}  // namespace

std::string normaliseTarget(std::string_view target) {
  if (target.find("://") == std::string_view::npos) return "http://" + std::string(target);
  return std::string(target);
}

std::string publicUrl(const std::string& host, unsigned short port) {
  return "http://" + joinHostPort(displayHost(host), std::to_string(port));
}

base::Status runServer(const base::CancelToken& interrupt, const ServerOptions& options) {
  // Start-up: validate, listen, build the handlers, serve.
  const std::string target = normaliseTarget(options.target);
  if (auto key = instance::TargetKey(target); !key) return std::unexpected(key.error());

  std::filesystem::path root = options.projectRoot.empty() ? "." : options.projectRoot;
  root = std::filesystem::absolute(root).lexically_normal();
  std::string project = root.string();
  if (project.size() > 1 && project.back() == '/') project.pop_back();
  struct stat st {};
  if (::stat(project.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::fail("frontend project root must be an existing directory: " + project);
  }

  const std::string address = joinHostPort(options.host, std::to_string(options.port));
  asio::io_context ioc;
  auto endpoint = resolveListen(ioc, options.host, options.port);
  if (!endpoint) return std::unexpected(endpoint.error());

  // The lease for the target, within 20 s: an older server for the same
  // target gives way first.
  const auto bound = instance::Context::withTimeout(interrupt, std::chrono::seconds(20));
  struct ReleaseBound {
    const instance::Context& ctx;
    ~ReleaseBound() { ctx.token.cancel(); }
  } releaseBound{bound};
  auto acquired = instance::Acquire(bound, target);
  if (!acquired) return std::unexpected(acquired.error());
  std::unique_ptr<instance::Lease> lease = std::move(*acquired);

  auto acceptor = listen(ioc, *endpoint, address, options.host.empty());
  if (!acceptor) return std::unexpected(acceptor.error());
  const unsigned short port = acceptor->local_endpoint().port();
  const std::string url = publicUrl(options.host, port);

  // The feedback hub: task store, first heartbeat, watch loop.
  auto hub = session::Hub::New(project, url, options.host);
  if (!hub) return std::unexpected(hub.error());

  auto proxy = proxy::Server::New(target, hub->get());
  if (!proxy) return std::unexpected(proxy.error());

  const std::string listenAddress = addressOf(acceptor->local_endpoint());
  LeaseHandler handler(*lease, **proxy);
  HttpServer server(ioc, std::move(*acceptor), handler);

  if (auto published = lease->Publish(listenAddress); !published) {
    return std::unexpected(published.error());
  }

  // The serving result: room for one, so serving never waits for the driver.
  std::promise<base::Status> servedPromise;
  std::future<base::Status> served = servedPromise.get_future();
  base::CancelToken wake = interrupt.child();
  auto onReplaced = lease->Replaced().onCancel([wake] { wake.cancel(); });
  server.start([&servedPromise, wake](base::Status result) {
    servedPromise.set_value(std::move(result));
    wake.cancel();
  });
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  std::vector<std::thread> pool;
  auto work = asio::make_work_guard(ioc);
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });

  // The way out, once serving has ended: upgraded connections, the hub, the
  // lease, then the I/O threads.
  const auto wayOut = [&] {
    server.closeConnections();
    (*hub)->Close();
    lease->Close();
    server.waitForConnections(std::chrono::seconds(2));
    work.reset();
    ioc.stop();
    for (auto& t : pool) t.join();
  };

  if (auto ready = lease->Ready(); !ready) {
    (*hub)->Close();
    server.closeNow();
    served.wait();
    wayOut();
    return std::unexpected(ready.error());
  }
  bound.token.cancel();

  base::log::info("Markwright is ready", {{"url", url}, {"target", target}, {"project", project}});

  // Wait for an interrupt, a newer instance or the end of serving.
  wake.wait();
  if (lease->Replaced().cancelled() && !interrupt.cancelled()) {
    base::log::info("Markwright was replaced by a newer instance", {{"target", target}});
  }

  // Shutdown, in order: the hub first, so waiting agents see no heartbeat
  // while requests in progress still finish.
  (*hub)->Close();
  if (!server.shutdown(kShutdownLimit)) server.closeNow();
  // The accept loop ends as soon as the listener is closed.
  const base::Status result = served.get();
  wayOut();

  if (!result && result.error().message() == HttpServer::serverClosed().message()) return {};
  return result;
}

}  // namespace markwright::app
