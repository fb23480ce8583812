// The server as a process: start-up checks, the ready line, and shutdown on
// signals with upgraded connections cut and slow requests bounded.
#include "app/server.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <boost/beast/websocket.hpp>
#include <fstream>

#include "support/http.hpp"
#include "support/process.hpp"

namespace markwright::testing {
namespace {

namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;

// Options that keep a server's instance files in its own directory.
RunOptions runtimeIn(const std::string& dir) {
  // A per-test runtime directory for instance files, so servers started by different tests never
  // see, and so never replace, one another.
  RunOptions options;
  options.env["MARKWRIGHT_RUNTIME_DIR"] = dir;
  return options;
}

// A running markwright server in front of target; ready() waits for its line.
struct Server {
  TempDir project;
  std::unique_ptr<Background> process;
  std::string url;
  unsigned short port = 0;

  explicit Server(const std::string& target, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{markwrightPath(), "--target", target, "--project-root",
                                  project.path()};
    if (extra.empty()) extra = {"--host", "127.0.0.1", "--port", "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The runtime directory lives inside the project, so it goes away with the project's TempDir.
    process = std::make_unique<Background>(argv, runtimeIn(project / "run"));
  }
  bool ready() {
    if (!process->waitForErr("Markwright is ready")) return false;
    url = logAttr(process->err(), "Markwright is ready", "url");
    port = static_cast<unsigned short>(std::stoi(url.substr(url.rfind(':') + 1)));
    return true;
  }
};

TEST(ServerProcess, ReadyLineNamesUrlTargetAndProject) {
  // Every upstream request gets a bare HTML page, so the proxied page shows whether the client
  // script was injected.
  Upstream up(Upstream::each(
      [](const Request&) { return makeResponse(http::status::ok, "text/html", "<body></body>"); }));
  // The target is given without a scheme, yet the ready line must log it as up.url().
  Server s("127.0.0.1:" + std::to_string(up.port()));
  ASSERT_TRUE(s.ready()) << s.process->err();
  const std::string log = s.process->err();
  EXPECT_EQ(logAttr(log, "Markwright is ready", "target"), up.url());
  EXPECT_EQ(logAttr(log, "Markwright is ready", "project"), s.project.path());
  EXPECT_EQ(s.url.rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_NE(s.port, 0);
  const Response page = fetch(s.port, http::verb::get, "/");
  EXPECT_NE(page.body().find("/__markwright/client.js"), std::string::npos);
  s.process->signal(SIGINT);
  auto done = s.process->wait(30s);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 0) << done->err;
}

TEST(ServerProcess, PublicUrl) {
  struct Case {
    std::string host;
    unsigned short port;
    std::string want;
  } cases[] = {
      {"0.0.0.0", 3100, "http://localhost:3100"},   {"::", 3100, "http://localhost:3100"},
      {"0:0::0", 80, "http://localhost:80"},        {"", 3100, "http://localhost:3100"},
      {"::1", 3100, "http://[::1]:3100"},           {"127.0.0.1", 5, "http://127.0.0.1:5"},
      {"example.test", 9, "http://example.test:9"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::publicUrl(c.host, c.port), c.want) << c.host;
  EXPECT_EQ(app::normaliseTarget("localhost:5173"), "http://localhost:5173");
  EXPECT_EQ(app::normaliseTarget("https://localhost:5173"), "https://localhost:5173");
}

TEST(ServerProcess, StartUpFailures) {
  TempDir dir;
  { std::ofstream(dir / "file") << "x"; }
  // A port held by another program.
  asio::io_context ioc;
  // The acceptor keeps the port busy for the whole loop; the OS text after "): " varies, so only
  // the prefix is matched.
  tcp::acceptor held(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string heldPort = std::to_string(held.local_endpoint().port());
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--project-root", dir / "file"},
       "frontend project root must be an existing directory: " + (dir / "file")},
      {{"--project-root", dir / "missing"},
       "frontend project root must be an existing directory: " + (dir / "missing")},
      {{"--project-root", dir.path(), "--host", "127.0.0.1", "--port", heldPort},
       "listen on 127.0.0.1:" + heldPort +
           " (only instances for the same frontend target are replaced): "},
      {{"--project-root", dir.path(), "--port", "70000"}, "address 70000: invalid port"},
      {{"--project-root", dir.path(), "--target", "http://"},
       "target must be an http or https URL: \\\"http://\\\""},
  };
  for (const auto& c : cases) {
    const RunResult r = runMarkwright(c.args, runtimeIn(dir / "run"));
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_NE(r.err.find("ERROR markwright error="), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST(ServerProcess, ShutdownCutsTunnelsAndDoesNotWaitForThem) {
  // The upstream accepts the websocket and reads until an error, holding the tunnel open
  // indefinitely.
  Upstream up([](Upstream::Conn& conn) {
    websocket::stream<tcp::socket&> ws(conn.socket);
    beast::error_code ec;
    ws.accept(ec);
    beast::flat_buffer b;
    while (!ec) ws.read(b, ec);  // hold the connection open
  });
  Server s(up.url());
  ASSERT_TRUE(s.ready()) << s.process->err();
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), s.port));
  // The handshake goes through the proxy, making this an upgraded connection tunnelled to the
  // upstream.
  ws.handshake("127.0.0.1", "/hmr");
  s.process->signal(SIGTERM);
  beast::flat_buffer b;
  beast::error_code ec;
  // The read can end only through an error, once the server cuts the tunnel after SIGTERM.
  ws.read(b, ec);  // ends when the server cuts the tunnel
  EXPECT_TRUE(ec);
  // Status 0 within 30 s shows that shutdown did not wait for the still-open upstream side.
  auto done = s.process->wait(30s);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 0) << done->err;
}

TEST(ServerProcess, ANewerServerForTheSameTargetReplacesTheOlder) {
  Upstream up(Upstream::each(
      [](const Request&) { return makeResponse(http::status::ok, "text/plain", "dev"); }));
  TempDir shared;
  const RunOptions env = runtimeIn(shared / "run");
  // The same dev server named two ways, and a fixed port for the second
  // that the first one held: it must be free again once the first gives way.
  Background first({markwrightPath(), "--target", "http://localhost:" + std::to_string(up.port()),
                    "--host", "127.0.0.1", "--port", "0", "--project-root", shared.path()},
                   env);
  ASSERT_TRUE(first.waitForErr("Markwright is ready")) << first.err();
  const std::string url = logAttr(first.err(), "Markwright is ready", "url");
  const std::string port = url.substr(url.rfind(':') + 1);
  // The second instance asks for the first one's port, so it can start only once the first has
  // given way.
  Background second({markwrightPath(), "--target", "127.0.0.1:" + std::to_string(up.port()),
                     "--host", "127.0.0.1", "--port", port, "--project-root", shared.path()},
                    env);
  ASSERT_TRUE(second.waitForErr("Markwright is ready")) << second.err() << first.err();
  auto done = first.wait(30s);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 0) << done->err;
  EXPECT_NE(
      done->err.find("INFO Markwright was replaced by a newer instance target=http://localhost:"),
      std::string::npos)
      << done->err;
  // The port now answers through the second instance, which proxies to the same upstream.
  EXPECT_EQ(fetch(static_cast<unsigned short>(std::stoi(port)), http::verb::get, "/x").body(),
            "dev");
  second.signal(SIGINT);
  auto last = second.wait(30s);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, 0) << last->err;
}

TEST(ServerProcess, SlowRequestIsCutOffAfterTheGracePeriod) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Held by shared_ptr because a promise cannot be copied and the handler lambda captures it by
  // value.
  auto arrived = std::make_shared<std::promise<void>>();
  Upstream up([released, arrived](Upstream::Conn& conn) {
    Request req;
    if (!conn.read(req)) return;
    arrived->set_value();
    // Keeps the request unanswered until release, or for at most 60 s.
    released.wait_for(60s);  // never answers in time
  });
  Server s(up.url());
  ASSERT_TRUE(s.ready()) << s.process->err();
  Client c(s.port);
  c.writeRaw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  // Wait until the upstream has the request, so it is truly in progress.
  ASSERT_EQ(arrived->get_future().wait_for(20s), std::future_status::ready);
  // A second signal must not cut the orderly shutdown short.
  s.process->signal(SIGINT);
  s.process->signal(SIGINT);
  auto done = s.process->wait(60s);
  // Releases the upstream handler after the server has exited, so the test's Upstream can finish
  // without waiting out the 60 s.
  release.set_value();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 0) << done->err;
  // An empty read means the connection was closed with no response bytes at all.
  EXPECT_EQ(c.readAll(), "");  // cut off, never answered
}

}  // namespace
}  // namespace markwright::testing
