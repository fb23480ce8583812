// The feedback hub: the page's two endpoints.
//
//   POST /__markwright/action  a submission becomes a pending task; every
//                              open page gets "task.queued"; 202 {"ok":true,
//                              "taskId":...}.
//   GET  /__markwright/ws      a websocket that first receives a snapshot of
//                              all tasks, then every task event.
//
// Both accept a request only from the proxy's own pages: its Origin (when
// present) must name the Host it was sent to, and that Host must be a
// loopback-style name (localhost, *.localhost), an IP address or the host
// the server was told to listen on, so a foreign site cannot reach them even
// by pointing its own name at this machine.
//
// New() writes the first heartbeat and starts the watch loop; Close() stops
// it and deletes the heartbeat. Open websockets are not closed by Close():
// they belong to the HTTP server, which ends them at shutdown.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "proxy/exchange.hpp"
#include "session/fanout.hpp"
#include "session/store.hpp"
#include "session/watch.hpp"

namespace markwright::session {

class Hub : public proxy::Handler {
 public:
  // projectRoot: absolute; serverUrl: the public URL for the heartbeat;
  // listenHost: the --host option, accepted as a Host name.
  static base::Result<std::unique_ptr<Hub>> New(const std::string& projectRoot,
                                                const std::string& serverUrl,
                                                const std::string& listenHost);
  ~Hub() override;

  proxy::asio::awaitable<proxy::After> serve(proxy::Exchange& exchange) override;

  // Stops the watch loop and waits for it; server.json is gone afterwards.
  void Close();

  Subscribers& subscribers() { return subscribers_; }

 private:
  Hub(Store store, std::string listenHost);
  proxy::asio::awaitable<proxy::After> serveAction(proxy::Exchange& exchange);
  proxy::asio::awaitable<proxy::After> serveWebSocket(proxy::Exchange& exchange);

  Store store_;
  std::string listenHost_;
  Subscribers subscribers_;
  std::unique_ptr<WatchLoop> watch_;
  // Reads the snapshot for new pages, which visits every task file, away
  // from the I/O threads. Last member: it finishes its work first.
  boost::asio::thread_pool snapshots_{1};
};

// Whether a Host header names this machine in a way no other site can claim:
// localhost or a name under .localhost, an IP address literal, or listenHost.
bool isLocalHost(std::string_view hostHeader, std::string_view listenHost);

// The origin check: no Origin, or one whose host and port equal Host.
bool originAllowed(std::string_view origin, std::string_view hostHeader);

}  // namespace markwright::session
