// Forwarding of requests to the dev server.
//
// Each forwarded request is rewritten for the target (path and query joined
// to the target's, Host kept, Accept-Encoding: identity, X-Forwarded-For
// appended, hop-by-hop headers dropped), its body streamed to the target and
// the answer streamed back. HTML pages are held whole and get the loader
// tag; protocol upgrades become a two-way tunnel. A failure before anything
// was sent to the browser becomes a 502 answer.
#pragma once

#include <memory>

#include "proxy/exchange.hpp"
#include "proxy/target.hpp"

namespace markwright::proxy {

class Forwarder {
 public:
  explicit Forwarder(TargetUrl target);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Thread-safe: called from every connection's coroutine.
  asio::awaitable<After> forward(Exchange& exchange);

  const TargetUrl& target() const { return target_; }

  struct Pools;

 private:
  template <class Stream>
  asio::awaitable<After> forwardVia(Exchange& exchange);

  TargetUrl target_;
  std::unique_ptr<Pools> pools_;
};

}  // namespace markwright::proxy
