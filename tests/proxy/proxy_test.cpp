// The proxy end to end over real sockets: a browser-like client, the proxy
// server in this process and an upstream dev server started by each test.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <future>

#include "proxy/assets.hpp"
#include "proxy/server.hpp"
#include "support/http.hpp"
#include "support/in_process.hpp"

namespace markwright::testing {
namespace {

namespace websocket = boost::beast::websocket;

using Proxy = InProcessServer;

// A one-shot latch for ordering steps between test threads.
class Latch {
 public:
  // Sets the flag under the mutex before notifying, so a waiter that checks the predicate after
  // this call still sees it, and notify_all wakes every waiter at once.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns false after 20 seconds without open(), so a waiter is never stuck for good. The
  // predicate also covers spurious wakeups and an open() that happened before the wait began.
  bool wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(Proxy, RewritesTheRequestForTheTarget) {
  // A second set_value would throw on a std::promise, so this test relies on the upstream seeing
  // exactly one request.
  std::promise<Request> seen;
  Upstream up(Upstream::each([&](const Request& req) {
    seen.set_value(req);
    return makeResponse(http::status::ok, "text/plain", "ok");
  }));
  Proxy p(up.url() + "/base?x=1");
  Request req{http::verb::get, "/page?a=1", 11};
  req.set(http::field::host, "localhost:3100");
  req.set(http::field::accept_encoding, "gzip, br");
  req.set("X-Forwarded-For", "10.0.0.1");
  req.set(http::field::connection, "keep-alive, X-Hop");
  req.set("X-Hop", "secret");
  req.set("Keep-Alive", "timeout=5");
  req.set("X-Kept", "yes");
  Client c(p.port());
  const Response res = c.send(req);
  EXPECT_EQ(res.result_int(), 200);
  const Request got = seen.get_future().get();
  EXPECT_EQ(got.target(), "/base/page?x=1&a=1");
  EXPECT_EQ(got[http::field::host], "localhost:3100");
  EXPECT_EQ(got[http::field::accept_encoding], "identity");
  EXPECT_EQ(got["X-Forwarded-For"], "10.0.0.1, 127.0.0.1");
  EXPECT_EQ(got["X-Kept"], "yes");
  EXPECT_EQ(got.count("X-Hop"), 0u);
  EXPECT_EQ(got.count("Keep-Alive"), 0u);
  EXPECT_EQ(got.count(http::field::user_agent), 0u);
}

// The loader tag goes just before </body>. Its URL is built from the client's Host header, and the
// route attribute is HTML-escaped, so "&" becomes "&amp;". The rewritten answer keeps the upstream
// status (404 here) and gets a Content-Length of page size plus tag size. The ETag is dropped, and
// the two Vary headers are merged into one that ends with Accept-Encoding.
TEST(Proxy, InjectsTheLoaderIntoHtml) {
  const std::string page = "<html><body><p>hi</p></body></html>";
  Upstream up(Upstream::each([&](const Request& req) {
    Response res = makeResponse(http::status::not_found, "text/html; charset=utf-8", page);
    res.set(http::field::etag, "\"v1\"");
    res.insert(http::field::vary, "Origin");
    res.insert(http::field::vary, "Cookie");
    // Only this path answers chunked, to show that a chunked HTML body is also rewritten and comes
    // back with a fixed length.
    if (req.target() == "/chunked") res.chunked(true);
    return res;
  }));
  Proxy p(up.url());
  for (std::string path : {"/docs?a=1&b=2", "/chunked"}) {
    Request req{http::verb::get, path, 11};
    req.set(http::field::host, "localhost:3100");
    const Response res = Client(p.port()).send(req);
    const std::string tag =
        "<script src=\"http://localhost:3100/__markwright/client.js\" "
        "data-markwright-route=\"" +
        (path == "/chunked" ? path : "/docs?a=1&amp;b=2") + "\"></script>";
    EXPECT_EQ(res.result_int(), 404) << path;
    EXPECT_EQ(res.body(), "<html><body><p>hi</p>" + tag + "</body></html>") << path;
    EXPECT_EQ(res[http::field::content_length], std::to_string(page.size() + tag.size()));
    EXPECT_EQ(res.count(http::field::etag), 0u);
    EXPECT_EQ(res.count(http::field::vary), 1u);
    EXPECT_EQ(res[http::field::vary], "Origin, Cookie, Accept-Encoding");
  }
}

// Compressed HTML and non-HTML bodies come back byte for byte, with no tag. A 204 stays empty. A
// HEAD answer keeps the upstream Content-Length and ETag, unlike the rewritten GET answers above.
TEST(Proxy, LeavesOtherAnswersUnchanged) {
  const std::string page = "<html><body>x</body></html>";
  Upstream up(Upstream::each([&](const Request& req) {
    if (req.target() == "/gzip") {
      Response res = makeResponse(http::status::ok, "text/html", page);
      res.set(http::field::content_encoding, "gzip");
      return res;
    }
    if (req.target() == "/json") return makeResponse(http::status::ok, "application/json", page);
    if (req.target() == "/empty") {
      Response res{http::status::no_content, 11};
      res.set(http::field::content_type, "text/html");
      return res;
    }
    Response res = makeResponse(http::status::ok, "text/html", page);
    res.set(http::field::etag, "\"v1\"");
    return res;
  }));
  Proxy p(up.url());
  for (std::string path : {"/gzip", "/json"}) {
    const Response res = fetch(p.port(), http::verb::get, path);
    EXPECT_EQ(res.body(), page) << path;
  }
  const Response empty = fetch(p.port(), http::verb::get, "/empty");
  EXPECT_EQ(empty.result_int(), 204);
  EXPECT_EQ(empty.body(), "");
  const Response head = fetch(p.port(), http::verb::head, "/page");
  EXPECT_EQ(head[http::field::content_length], std::to_string(page.size()));
  EXPECT_EQ(head[http::field::etag], "\"v1\"");
}

// The upstream writes raw chunks and holds back the second event until the client has read the
// first, which requires the proxy to forward each chunk as it arrives.
TEST(Proxy, StreamsEventsAsTheyArrive) {
  Latch firstSeen;
  Upstream up([&](Upstream::Conn& conn) {
    Request req;
    if (!conn.read(req)) return;
    conn.writeRaw(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    // The chunk size 9 is hex for the 9 bytes of "data: 1\n\n".
    conn.writeRaw("9\r\ndata: 1\n\n\r\n");
    firstSeen.wait();  // the second event only after the client saw the first
    conn.writeRaw("9\r\ndata: 2\n\n\r\n0\r\n\r\n");
  });
  Proxy p(up.url());
  Client c(p.port());
  Request req{http::verb::get, "/events", 11};
  req.set(http::field::host, "x");
  http::write(c.socket(), req);
  // buffer_body reads into the caller's own buffer. After read_some, body().size holds the space
  // left unused, so sizeof buf minus it is the number of bytes just read.
  http::response_parser<http::buffer_body> parser;
  http::read_header(c.socket(), c.buffer(), parser);
  EXPECT_EQ(parser.get()[http::field::content_type], "text/event-stream");
  std::string got;
  char buf[256];
  while (got.find("data: 1\n\n") == std::string::npos) {
    parser.get().body().data = buf;
    parser.get().body().size = sizeof buf;
    beast::error_code ec;
    http::read_some(c.socket(), c.buffer(), parser, ec);
    // need_buffer only means the 256-byte buffer filled up before the body ended, so it counts as
    // success here.
    ASSERT_TRUE(!ec || ec == http::error::need_buffer) << ec.message();
    got.append(buf, sizeof buf - parser.get().body().size);
  }
  firstSeen.open();
  while (!parser.is_done()) {
    parser.get().body().data = buf;
    parser.get().body().size = sizeof buf;
    beast::error_code ec;
    http::read_some(c.socket(), c.buffer(), parser, ec);
    ASSERT_TRUE(!ec || ec == http::error::need_buffer) << ec.message();
    got.append(buf, sizeof buf - parser.get().body().size);
  }
  EXPECT_EQ(got, "data: 1\n\ndata: 2\n\n");
}

// 8 MiB plus 17 bytes whose values follow i * 7919 % 251, so a lost, repeated or reordered byte
// changes the comparison. On a mismatch the upstream answers with the size it received, which
// shows up in the failure. Three paths are checked: a download, an upload with Content-Length, and
// a chunked upload.
TEST(Proxy, LargeBodiesPassIntactBothWays) {
  std::string big(8 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7919 % 251);
  Upstream up(Upstream::each([&](const Request& req) {
    if (req.method() == http::verb::post) {
      return makeResponse(
          http::status::ok, "text/plain",
          req.body() == big ? "same" : "differs " + std::to_string(req.body().size()));
    }
    return makeResponse(http::status::ok, "application/octet-stream", big);
  }));
  Proxy p(up.url());
  EXPECT_EQ(fetch(p.port(), http::verb::get, "/download").body(), big);
  EXPECT_EQ(fetch(p.port(), http::verb::post, "/upload", {}, big).body(), "same");
  // A chunked upload arrives whole as well.
  Client c(p.port());
  Request req{http::verb::post, "/upload", 11};
  req.set(http::field::host, "x");
  req.body() = big;
  req.chunked(true);
  EXPECT_EQ(c.send(req).body(), "same");
}

// Three requests share one client connection. accepted() == 1 shows the proxy also reused a single
// upstream connection for all three.
TEST(Proxy, KeepsConnectionsAliveOnBothSides) {
  Upstream up(Upstream::each([](const Request& req) {
    return makeResponse(http::status::ok, "text/plain", std::string(req.target()));
  }));
  Proxy p(up.url());
  Client c(p.port());
  for (std::string path : {"/a", "/b", "/c"}) {
    Request req{http::verb::get, path, 11};
    req.set(http::field::host, "x");
    EXPECT_EQ(c.send(req).body(), path);
  }
  EXPECT_EQ(up.accepted(), 1);
}

// The upstream echoes websocket text frames. The client's handshake goes through the proxy, so the
// echoed "ping" proves the upgraded connection is tunnelled in both directions.
TEST(Proxy, TunnelsUpgradedConnectionsUntilClosed) {
  Upstream up([](Upstream::Conn& conn) {
    websocket::stream<tcp::socket&> ws(conn.socket);
    beast::error_code ec;
    ws.accept(ec);
    if (ec) return;
    for (;;) {  // echo
      beast::flat_buffer b;
      ws.read(b, ec);
      if (ec) return;
      ws.text(true);
      ws.write(b.data(), ec);
      if (ec) return;
    }
  });
  Proxy p(up.url());
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), p.port()));
  ws.handshake("localhost:3100", "/live-reload");
  ws.write(asio::buffer(std::string("ping")));
  beast::flat_buffer b;
  ws.read(b);
  EXPECT_EQ(beast::buffers_to_string(b.data()), "ping");
  // Shutdown does not wait for the tunnel, and the tracker cuts it.
  EXPECT_TRUE(p.stop(std::chrono::seconds(20)));
  beast::error_code ec;
  b.clear();
  // Once stop() has returned, the tunnel must already be closed, so this read reports an error
  // instead of blocking.
  ws.read(b, ec);
  EXPECT_TRUE(ec);
}

// "/cut" promises 100 bytes but sends only "<html>" before closing, and "/hangup" reads the
// request and closes without answering. Both must become a plain-text 502 with nosniff and a fixed
// message prefix, and the partial HTML must not leak into the body.
TEST(Proxy, FailuresBecomeBadGateway) {
  // An HTML page cut short, and a target that hangs up at once.
  Upstream up([](Upstream::Conn& conn) {
    Request req;
    if (!conn.read(req)) return;
    if (req.target() == "/cut") {
      conn.writeRaw(
          "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 100\r\n\r\n<html>");
    }
  });
  Proxy p(up.url());
  for (std::string path : {"/cut", "/hangup"}) {
    const Response res = fetch(p.port(), http::verb::get, path);
    EXPECT_EQ(res.result_int(), 502) << path;
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(res.body().rfind("Markwright could not reach the target dev server: ", 0), 0u)
        << res.body();
    EXPECT_EQ(res.body().find("<html>"), std::string::npos);
  }
  // Nothing listens at the target.
  unsigned short closedPort;
  {
    // The upstream is destroyed at the end of this block, so its port is left with nothing
    // listening when q connects.
    Upstream gone(Upstream::each([](const Request&) { return Response{}; }));
    closedPort = gone.port();
  }
  Proxy q("http://127.0.0.1:" + std::to_string(closedPort));
  const Response res = fetch(q.port(), http::verb::get, "/");
  EXPECT_EQ(res.result_int(), 502);
  EXPECT_NE(res.body().find("connection refused"), std::string::npos) << res.body();
}

// Each of the four assets is served from the embedded "dist/" files with its own content type and
// no-store. HEAD gives the real length with an empty body, and POST gets 405. The health endpoint
// accepts both GET and POST.
TEST(Proxy, ServesItsOwnFilesAndHealth) {
  Upstream up(Upstream::each([](const Request& req) {
    return makeResponse(http::status::ok, "text/plain", "upstream " + std::string(req.target()));
  }));
  Proxy p(up.url());
  struct Asset {
    std::string name, type;
  } assets[] = {{"client.js", "text/javascript; charset=utf-8"},
                {"controller.js", "text/javascript; charset=utf-8"},
                {"client.css", "text/css; charset=utf-8"},
                {"frame.js", "text/javascript; charset=utf-8"}};
  for (const auto& a : assets) {
    const auto file = proxy::embeddedFile("dist/" + a.name);
    ASSERT_TRUE(file) << a.name;
    const Response get = fetch(p.port(), http::verb::get, "/__markwright/" + a.name);
    EXPECT_EQ(get.result_int(), 200);
    EXPECT_EQ(get.body(), *file);
    EXPECT_EQ(get[http::field::content_type], a.type);
    EXPECT_EQ(get[http::field::cache_control], "no-store");
    const Response head = fetch(p.port(), http::verb::head, "/__markwright/" + a.name);
    EXPECT_EQ(head.result_int(), 200);
    EXPECT_EQ(head[http::field::content_length], std::to_string(file->size()));
    EXPECT_EQ(head.body(), "");
    const Response post = fetch(p.port(), http::verb::post, "/__markwright/" + a.name);
    EXPECT_EQ(post.result_int(), 405);
    EXPECT_EQ(post.body(), "");
  }
  for (auto method : {http::verb::get, http::verb::post}) {
    const Response health = fetch(p.port(), method, "/__markwright/health");
    EXPECT_EQ(health.result_int(), 200);
    EXPECT_EQ(health[http::field::content_type], "application/json");
    EXPECT_EQ(health.body(), "{\"ok\":true}");
  }
  // Anything else under the prefix belongs to the dev server.
  for (std::string path : {"/__markwright/", "/__markwright/client.js/", "/__markwright/other",
                           "/__markwright/ws", "/__markwright/action"}) {
    EXPECT_EQ(fetch(p.port(), http::verb::get, path).body(), "upstream " + path) << path;
  }
}

// Paths with doubled slashes or dot segments get a 301 to the cleaned path, with the query kept.
// accepted() == 0 shows that none of them reached the upstream, including the prefixed health
// path, which is redirected rather than answered.
TEST(Proxy, RedirectsUncleanPaths) {
  Upstream up(Upstream::each(
      [](const Request&) { return makeResponse(http::status::ok, "text/plain", "forwarded"); }));
  Proxy p(up.url());
  struct Case {
    std::string path, location;
  } cases[] = {{"//page", "/page"},
               {"/a/../b?q=1", "/b?q=1"},
               {"/__markwright/./health", "/__markwright/health"}};
  for (const auto& c : cases) {
    const Response res = fetch(p.port(), http::verb::get, c.path);
    EXPECT_EQ(res.result_int(), 301) << c.path;
    EXPECT_EQ(res[http::field::location], c.location) << c.path;
  }
  EXPECT_EQ(up.accepted(), 0);
}

// Each malformed input gets a response starting with "HTTP/1.1 400". Then a client announces 100
// bytes, sends 3, and closes as it leaves scope. The final fetch shows the server still answers
// normal requests afterwards.
TEST(Proxy, MalformedRequestsGetAnAnswerAndTheServerGoesOn) {
  Upstream up(Upstream::each(
      [](const Request&) { return makeResponse(http::status::ok, "text/plain", "fine"); }));
  Proxy p(up.url());
  for (std::string bad : {"NOT A REQUEST\r\n\r\n", "GET / HTTP/1.1\r\nBad Header\r\n\r\n"}) {
    Client c(p.port());
    c.writeRaw(bad);
    EXPECT_EQ(c.readAll().rfind("HTTP/1.1 400", 0), 0u) << bad;
  }
  {
    // A client that stops mid-request.
    Client c(p.port());
    c.writeRaw("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc");
  }
  EXPECT_EQ(fetch(p.port(), http::verb::get, "/").body(), "fine");
}

}  // namespace
}  // namespace markwright::testing
