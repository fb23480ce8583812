/*
 * Routes each proxied request by its percent-decoded path. Unless the method is CONNECT, a path
 * that cleaning would change first gets a 301 to its clean, escaped form with the original query
 * kept. Next come the fixed asset paths, served from files embedded under "dist/" with no-store
 * caching, then the health probe, then the hub's paths if a hub was supplied. Everything else goes
 * to the Forwarder. Matching is exact on the decoded path.
 */
#include "proxy/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include "proxy/assets.hpp"
#include "proxy/target.hpp"

namespace markwright::proxy {

namespace {

struct AssetRoute {
  std::string_view path;
  std::string_view file;
  std::string_view contentType;
};

// Maps each reserved URL path to its embedded file name and the Content-Type sent with it.
constexpr AssetRoute kAssets[] = {
    {"/__markwright/client.js", "client.js", "text/javascript; charset=utf-8"},
    {"/__markwright/controller.js", "controller.js", "text/javascript; charset=utf-8"},
    {"/__markwright/client.css", "client.css", "text/css; charset=utf-8"},
    {"/__markwright/frame.js", "frame.js", "text/javascript; charset=utf-8"},
};

constexpr std::string_view kHealthPath = "/__markwright/health";
constexpr std::string_view kHubPaths[] = {"/__markwright/action", "/__markwright/ws"};

}  // namespace

// The target URL is parsed once here, and a bad URL returns the parse error without building a
// Server. The private constructor keeps construction behind this factory.
base::Result<std::unique_ptr<Server>> Server::New(std::string_view target, Handler* hub) {
  auto parsed = parseTarget(target);
  if (!parsed) return std::unexpected(parsed.error());
  return std::unique_ptr<Server>(new Server(std::move(*parsed), hub));
}

Server::Server(TargetUrl target, Handler* hub) : forwarder_(std::move(target)), hub_(hub) {}

asio::awaitable<After> Server::serve(Exchange& ex) {
  const auto& req = ex.request();
  const std::string_view target = req.target();
  const std::string path = decodedPath(target);
  // CONNECT targets are in authority form (host:port), not paths, so they skip cleaning.
  if (req.method() != http::verb::connect) {
    if (const std::string clean = cleanPath(path); clean != path) {
      // The redirect keeps the original query. For "/a//b/../c?x=1" the decoded path cleans to
      // "/a/c", and Location becomes "/a/c?x=1".
      std::string location = escapePath(clean);
      if (const auto q = target.find('?'); q != std::string_view::npos) {
        location += target.substr(q);
      }
      Headers headers{{"Location", location}, {"Content-Type", "text/html; charset=utf-8"}};
      std::string body = "<a href=\"" + location + "\">Moved Permanently</a>.\n\n";
      co_return co_await respond(ex, http::status::moved_permanently, std::move(headers),
                                 std::move(body), req.method() == http::verb::head);
    }
  }
  // A request for one of these paths is answered here and never forwarded.
  for (const auto& a : kAssets) {
    if (path == a.path) co_return co_await asset(ex, a.file, a.contentType);
  }
  if (path == kHealthPath) {
    Headers headers{{"Content-Type", "application/json"}};
    co_return co_await respond(ex, http::status::ok, std::move(headers), "{\"ok\":true}",
                               req.method() == http::verb::head);
  }
  // With no hub, the hub paths fall through to the forwarder like any other path.
  if (hub_ != nullptr) {
    for (const auto p : kHubPaths) {
      if (path == p) co_return co_await hub_->serve(ex);
    }
  }
  // Everything unmatched is forwarded, including other paths under /__markwright/.
  co_return co_await forwarder_.forward(ex);
}

asio::awaitable<After> Server::asset(Exchange& ex, std::string_view name,
                                     std::string_view contentType) {
  const auto method = ex.request().method();
  // Assets answer only GET and HEAD, and any other method gets 405 with no headers and an empty
  // body.
  if (method != http::verb::get && method != http::verb::head) {
    co_return co_await respond(ex, http::status::method_not_allowed, {}, "");
  }
  const auto file = embeddedFile("dist/" + std::string(name));
  // A listed route whose file is not embedded yields a plain-text 404 rather than being forwarded.
  if (!file) {
    co_return co_await respondText(ex, http::status::not_found, "404 page not found");
  }
  Headers headers{{"Content-Type", std::string(contentType)}, {"Cache-Control", "no-store"}};
  co_return co_await respond(ex, http::status::ok, std::move(headers), std::string(*file),
                             method == http::verb::head);
}

}  // namespace markwright::proxy
