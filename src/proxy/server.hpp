// The proxy's request router: the reserved paths under "/__markwright/"
// (browser files, health probe, and the hub's two endpoints when a hub is
// given) are answered here; every other request is forwarded to the dev
// server. Unclean paths get a 301 to their clean form first.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "proxy/exchange.hpp"
#include "proxy/forward.hpp"

namespace markwright::proxy {

class Server : public Handler {
 public:
  // target: the dev server's absolute URL; hub: the handler of
  // "/__markwright/action" and "/__markwright/ws", or nullptr (then those
  // paths are forwarded like any other). Fails with "parse target: ..." or
  // "target must include a host: ...".
  static base::Result<std::unique_ptr<Server>> New(std::string_view target, Handler* hub);

  asio::awaitable<After> serve(Exchange& exchange) override;

 private:
  Server(TargetUrl target, Handler* hub);
  asio::awaitable<After> asset(Exchange& exchange, std::string_view name,
                               std::string_view contentType);

  Forwarder forwarder_;
  Handler* hub_;
};

}  // namespace markwright::proxy
