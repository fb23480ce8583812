/*
 * Reverse-proxies one browser request to the target dev server over plain TCP or TLS, reusing
 * pooled upstream connections where possible. forwardVia builds the outbound header and streams
 * the request body through. It then reads the upstream response header, skipping interim answers.
 * From there it takes one of three paths. A 101 becomes a two-way tunnel. A page that
 * isEditablePage accepts is read whole and passed to insertLoader. Anything else streams through
 * chunk by chunk. An upstream connection goes back to its Pool only after a complete answer with
 * no extra bytes buffered. Failures before the browser has received anything become a 502.
 */
#include "proxy/forward.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>

#include "proxy/inject.hpp"

namespace markwright::proxy {

namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kConnectTimeout = std::chrono::seconds(30);
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// An idle pooled connection older than 90 seconds is discarded instead of reused.
constexpr auto kIdleLimit = std::chrono::seconds(90);
// At most 64 idle connections are kept per pool; the oldest is evicted first.
constexpr std::size_t kMaxIdle = 64;
// The buffer size used for request bodies, response bodies and tunnel pumping.
constexpr std::size_t kChunk = 64 * 1024;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Gives the TCP layer of either stream type, so the tunnel can shut down and close plain and TLS
// upstreams alike.
beast::tcp_stream& lowest(PlainStream& s) { return s; }
beast::tcp_stream& lowest(TlsStream& s) { return s.next_layer(); }

// An upstream connection with the bytes read past the last answer.
template <class Stream>
struct Upstream {
  // Held by pointer so the stream keeps one address while Upstream moves between the pool and the
  // caller's optional.
  std::unique_ptr<Stream> stream;
  beast::flat_buffer buffer;
  // Set by put and compared against kIdleLimit by take.
  std::chrono::steady_clock::time_point idleSince;
};

// Reuse is last-in, first-out from the back, and eviction happens at the front. The mutex lets
// take and put be called from coroutines running on different threads.
template <class Stream>
class Pool {
 public:
  std::optional<Upstream<Stream>> take() {
    std::lock_guard lock(mu_);
    while (!idle_.empty()) {
      Upstream<Stream> up = std::move(idle_.back());
      idle_.pop_back();
      // Stale entries popped on the way are destroyed, which closes their sockets.
      if (std::chrono::steady_clock::now() - up.idleSince < kIdleLimit) return up;
    }
    return std::nullopt;
  }
  void put(Upstream<Stream> up) {
    up.idleSince = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    // With 64 idle entries, putting a 65th drops the one idle longest.
    if (idle_.size() >= kMaxIdle) idle_.pop_front();
    idle_.push_back(std::move(up));
  }

 private:
  std::mutex mu_;
  std::deque<Upstream<Stream>> idle_;  // guarded by mu_
};

std::string lowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The message of a system error in the lower-case style of the program.
std::string reason(const error_code& ec) {
  // The various end-of-stream errors all map to one message, so the 502 text is uniform.
  if (ec == asio::error::eof || ec == http::error::partial_message ||
      ec == http::error::end_of_stream || ec == ssl::error::stream_truncated) {
    return "unexpected EOF";
  }
  if (ec == beast::error::timeout) return "i/o timeout";
  std::string m = ec.message();
  // Only the first letter is lowered, e.g. "Connection refused" becomes "connection refused".
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

bool isHopByHop(std::string_view name) {
  static constexpr std::string_view kNames[] = {"connection",
                                                "proxy-connection",
                                                "keep-alive",
                                                "proxy-authenticate",
                                                "proxy-authorization",
                                                "te",
                                                "trailer",
                                                "transfer-encoding",
                                                "upgrade"};
  const std::string lower = lowerText(name);
  for (auto n : kNames) {
    if (lower == n) return true;
  }
  return false;
}

// Names listed in the Connection header(s), lower-cased.
std::vector<std::string> connectionTokens(const http::fields& fields) {
  std::vector<std::string> out;
  for (auto it = fields.find(http::field::connection);
       it != fields.end() && it->name() == http::field::connection; ++it) {
    std::string_view v = it->value();
    while (!v.empty()) {
      const auto comma = v.find(',');
      std::string_view tok = v.substr(0, comma);
      while (!tok.empty() && (tok.front() == ' ' || tok.front() == '\t')) tok.remove_prefix(1);
      while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\t')) tok.remove_suffix(1);
      // "Keep-Alive, X-Trace" yields "keep-alive" and "x-trace"; empty items between commas are
      // skipped.
      if (!tok.empty()) out.push_back(lowerText(tok));
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return out;
}

// Copies fields except hop-by-hop ones and those the Connection header names.
void copyEndToEnd(const http::fields& from, http::fields& to) {
  const auto named = connectionTokens(from);
  for (const auto& f : from) {
    const std::string_view name = f.name_string();
    if (isHopByHop(name)) continue;
    const std::string lower = lowerText(name);
    // A header named in Connection is dropped, e.g. "Connection: X-Trace" removes X-Trace from the
    // copy.
    if (std::find(named.begin(), named.end(), lower) != named.end()) continue;
    to.insert(name, f.value());
  }
}

// The protocol a request asks to switch to, or empty.
std::string upgradeType(const http::fields& fields) {
  const auto tokens = connectionTokens(fields);
  // An Upgrade header counts only when Connection lists "upgrade"; otherwise the request is
  // treated as ordinary.
  if (std::find(tokens.begin(), tokens.end(), "upgrade") == tokens.end()) return {};
  return std::string(fields[http::field::upgrade]);
}

// Hands the next piece of a streamed body to a serializer. An empty piece
// must have no data pointer: an empty buffer would be sent as the
// terminating chunk of a chunked body.
void setChunk(http::buffer_body::value_type& body, char* data, std::size_t size, bool more) {
  body.data = size > 0 ? data : nullptr;
  body.size = size;
  body.more = more;
}

// 1xx, 204 and 304 answers never carry a body.
bool bodyAllowed(unsigned status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// Copies bytes from one stream to the other until either side ends.
template <class From, class To>
asio::awaitable<void> pump(From& from, To& to) {
  std::vector<char> buf(kChunk);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
    // Bytes that arrived alongside an error are still written, so the last data before EOF is not
    // lost.
    if (n > 0) {
      auto [wec, m] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kTuple);
      if (wec) co_return;
    }
    if (ec) co_return;
  }
}

// Why forwarding failed before the browser got anything; empty: it did not.
struct Failure {
  std::string text;
};

}  // namespace

struct Forwarder::Pools {
  // A TLS context is always constructed, but verify paths are loaded only for an https target.
  explicit Pools(bool tls) : tls(ssl::context::tls_client) {
    if (tls) {
      this->tls.set_default_verify_paths();
      this->tls.set_verify_mode(ssl::verify_peer);
    }
  }
  ssl::context tls;
  Pool<PlainStream> plain;
  Pool<TlsStream> secure;

  // The null pointer argument only selects the overload, and with it the pool for the stream type.
  Pool<PlainStream>& of(PlainStream*) { return plain; }
  Pool<TlsStream>& of(TlsStream*) { return secure; }
};

Forwarder::Forwarder(TargetUrl target)
    : target_(std::move(target)), pools_(std::make_unique<Pools>(target_.tls())) {}

Forwarder::~Forwarder() = default;

namespace {

asio::awaitable<std::expected<std::unique_ptr<PlainStream>, std::string>> connectPlain(
    const TargetUrl& target, const asio::any_io_executor& executor) {
  const std::string where = "dial tcp " + target.hostPort() + ": ";
  tcp::resolver resolver(executor);
  auto [rec, results] = co_await resolver.async_resolve(target.host, target.port, kTuple);
  if (rec) co_return std::unexpected(where + reason(rec));
  auto stream = std::make_unique<PlainStream>(executor);
  // The deadline covers only the connect. expires_never removes it, so later long reads on a
  // pooled stream are not cut off.
  stream->expires_after(kConnectTimeout);
  auto [cec, endpoint] = co_await stream->async_connect(results, kTuple);
  stream->expires_never();
  if (cec) co_return std::unexpected(where + "connect: " + reason(cec));
  error_code ignored;
  // Disabling Nagle is best effort; a failure is ignored.
  stream->socket().set_option(tcp::no_delay(true), ignored);
  co_return stream;
}

template <class Stream>
asio::awaitable<std::expected<std::unique_ptr<Stream>, std::string>> connect(
    const TargetUrl& target, ssl::context& tls, const asio::any_io_executor& executor);

template <>
asio::awaitable<std::expected<std::unique_ptr<PlainStream>, std::string>> connect<PlainStream>(
    const TargetUrl& target, ssl::context&, const asio::any_io_executor& executor) {
  co_return co_await connectPlain(target, executor);
}

template <>
asio::awaitable<std::expected<std::unique_ptr<TlsStream>, std::string>> connect<TlsStream>(
    const TargetUrl& target, ssl::context& tls, const asio::any_io_executor& executor) {
  auto plain = co_await connectPlain(target, executor);
  if (!plain) co_return std::unexpected(plain.error());
  auto stream = std::make_unique<TlsStream>(std::move(**plain), tls);
  error_code ec;
  // make_address fails for a host name, so a set ec means the host is a name.
  asio::ip::make_address(target.host, ec);
  if (ec) {  // names get SNI; addresses do not
    SSL_set_tlsext_host_name(stream->native_handle(), target.host.c_str());
  }
  stream->set_verify_mode(ssl::verify_peer);
  // The certificate must match target.host; a mismatch fails the handshake.
  stream->set_verify_callback(ssl::host_name_verification(target.host));
  // The handshake gets its own 10-second deadline, which is cleared again before the stream is
  // used.
  stream->next_layer().expires_after(kHandshakeTimeout);
  auto [hec] = co_await stream->async_handshake(ssl::stream_base::client, kTuple);
  stream->next_layer().expires_never();
  if (hec) co_return std::unexpected("tls: " + reason(hec));
  co_return stream;
}

// The 502 answer for a failure before the browser got anything.
asio::awaitable<After> badGateway(Exchange& ex, unsigned version, const std::string& text) {
  http::response<http::string_body> res{http::status::bad_gateway, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = "Markwright could not reach the target dev server: " + text + "\n";
  res.prepare_payload();
  res.keep_alive(false);
  co_await http::async_write(ex.stream, res, kTuple);
  co_return After::close;
}

}  // namespace

asio::awaitable<After> Forwarder::forward(Exchange& ex) {
  if (target_.tls()) co_return co_await forwardVia<TlsStream>(ex);
  co_return co_await forwardVia<PlainStream>(ex);
}

template <class Stream>
asio::awaitable<After> Forwarder::forwardVia(Exchange& ex) {
  using namespace asio::experimental::awaitable_operators;
  const auto& req = ex.request();
  const unsigned version = req.version();
  const bool head = req.method() == http::verb::head;
  const bool clientKeepAlive = req.keep_alive();
  const std::string upgrade = upgradeType(req);

  // The outbound request header.
  http::request<http::buffer_body> out;
  // A method that Beast does not recognize is passed on by its text.
  if (req.method() == http::verb::unknown) {
    out.method_string(req.method_string());
  } else {
    out.method(req.method());
  }
  out.target(outboundTarget(target_, req.target()));
  // The upstream request is always HTTP/1.1, whatever version the browser used.
  out.version(11);
  copyEndToEnd(req, out);
  // Expect is not sent upstream. The proxy answers 100 Continue to the browser itself (below), so
  // the body flows without waiting on the target.
  const bool expectContinue = lowerText(req[http::field::expect]) == "100-continue";
  if (expectContinue) out.erase(http::field::expect);
  // Asks the target for an unencoded body, which insertLoader can work on.
  out.set(http::field::accept_encoding, "identity");
  {
    std::string prior;
    for (auto [it, end] = req.equal_range("X-Forwarded-For"); it != end; ++it) {
      if (!prior.empty()) prior += ", ";
      prior += it->value();
    }
    const std::string client = ex.remote.address().to_string();
    out.set("X-Forwarded-For", prior.empty() ? client : prior + ", " + client);
  }
  if (!upgrade.empty()) {
    // copyEndToEnd stripped Connection and Upgrade as hop-by-hop, so they are set again for a
    // requested switch.
    out.set(http::field::connection, "Upgrade");
    out.set(http::field::upgrade, upgrade);
  }
  // Transfer-Encoding was stripped as hop-by-hop, so chunked framing is restored here. A
  // Content-Length passes through as an end-to-end field.
  if (req.chunked()) out.chunked(true);
  // Once only the header is parsed, an unfinished parser means body bytes are still pending on the
  // browser stream.
  const bool hasBody = !ex.parser.is_done();
  // Built from req before the parser is moved away below.
  const std::string tagSource =
      loaderTag({"http://" + std::string(req[http::field::host]), routeOf(req.target())});

  if (expectContinue && hasBody) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await asio::async_write(ex.stream, asio::buffer(kContinue), kTuple);
  }

  Pool<Stream>& pool = pools_->of(static_cast<Stream*>(nullptr));
  // Everything later code needs from req was copied above, because req belongs to the moved-from
  // parser.
  http::request_parser<http::buffer_body> in(std::move(ex.parser));
  std::vector<char> buf(kChunk);

  // Sends the request; on a reused connection that turns out to be closed,
  // tries once more on a fresh one when no body bytes were consumed.
  std::optional<Upstream<Stream>> up;
  std::optional<http::response_parser<http::empty_body>> rp;
  Failure failure;
  // At most two attempts: the second happens only under the retry rule at the end of the loop
  // body.
  for (int attempt = 0; attempt < 2; ++attempt) {
    failure = {};
    up = pool.take();
    const bool reused = up.has_value();
    if (!up) {
      auto fresh = co_await connect<Stream>(target_, pools_->tls, ex.stream.get_executor());
      if (!fresh) {
        failure.text = fresh.error();
        break;
      }
      up.emplace(Upstream<Stream>{std::move(*fresh), {}, {}});
    }
    http::request_serializer<http::buffer_body> sr{out};
    bool sent = false;
    bool upstreamError = false;
    // Each pass reads one piece of browser body into buf and hands it to the serializer.
    // need_buffer from the write means the serializer has sent that piece and wants the next one.
    while (!sr.is_done()) {
      if (!in.is_done()) {
        in.get().body().data = buf.data();
        in.get().body().size = buf.size();
        auto [ec, n] = co_await http::async_read_some(ex.stream, ex.buffer, in, kTuple);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) {
          failure.text = "read request body: " + reason(ec);
          break;
        }
        // The piece's size is buf.size() minus the space left unused, e.g. 65536 minus 60000 gives
        // 5536 bytes.
        setChunk(out.body(), buf.data(), buf.size() - in.get().body().size, !in.is_done());
        sent = true;
      } else {
        // With no body left, an empty final piece lets the serializer finish, including the
        // terminating chunk of a chunked body.
        out.body().data = nullptr;
        out.body().size = 0;
        out.body().more = false;
      }
      auto [ec, n] = co_await http::async_write(*up->stream, sr, kTuple);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        failure.text = reason(ec);
        upstreamError = true;
        break;
      }
    }
    if (failure.text.empty()) {
      rp.emplace();
      rp->body_limit(boost::none);
      // Response headers are limited to 1 MiB, and response bodies have no limit.
      rp->header_limit(1024 * 1024);
      // A HEAD answer may carry Content-Length without a body, so the parser must not wait for
      // one.
      if (head) rp->skip(true);
      for (;;) {
        auto [ec, n] = co_await http::async_read_header(*up->stream, up->buffer, *rp, kTuple);
        if (ec) {
          failure.text = reason(ec);
          upstreamError = true;
          break;
        }
        const unsigned status = rp->get().result_int();
        // After a 100 or 103, a fresh parser reads the next header on the same stream. 101 is kept
        // because it ends the exchange.
        if (status / 100 == 1 && status != 101) {  // interim answers are not passed on
          rp.emplace();
          rp->body_limit(boost::none);
          rp->header_limit(1024 * 1024);
          if (head) rp->skip(true);
          continue;
        }
        break;
      }
    }
    if (failure.text.empty()) break;
    // Only a pooled connection that the target had closed is worth a retry.
    if (!(reused && upstreamError && !sent && !hasBody)) break;
  }
  if (!failure.text.empty()) {
    co_await badGateway(ex, version, failure.text);
    co_return After::close;
  }

  auto& res = rp->get();
  const unsigned status = res.result_int();

  // A switched protocol becomes a tunnel in both directions.
  if (status == 101) {
    // A 101 is accepted only when the browser asked for an upgrade.
    if (upgrade.empty()) {
      co_await badGateway(ex, version, "unexpected 101 answer to a request without upgrade");
      co_return After::close;
    }
    // Called before anything is written, so graceful shutdown stops waiting for this connection.
    ex.markUpgraded();
    http::response<http::empty_body> sw{http::status::switching_protocols, version};
    // All fields are copied unfiltered, since the switch needs the Connection and Upgrade headers.
    for (const auto& f : res) sw.insert(f.name_string(), f.value());
    auto [wec, wn] = co_await http::async_write(ex.stream, sw, kTuple);
    if (wec) co_return After::upgraded;
    // Bytes already buffered past the headers on either side are forwarded first; the pumps would
    // never see them.
    if (up->buffer.size() > 0) {
      co_await asio::async_write(ex.stream, up->buffer.data(), kTuple);
      up->buffer.consume(up->buffer.size());
    }
    if (ex.buffer.size() > 0) {
      co_await asio::async_write(*up->stream, ex.buffer.data(), kTuple);
      ex.buffer.consume(ex.buffer.size());
    }
    // The || operator cancels the other direction as soon as one pump ends.
    co_await (pump(ex.stream, *up->stream) || pump(*up->stream, ex.stream));
    error_code ignored;
    // A tunnelled upstream is closed, never pooled.
    lowest(*up->stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest(*up->stream).close();
    co_return After::upgraded;
  }

  // If the browser body was not fully read, the connection cannot be kept alive.
  const bool requestDone = in.is_done();
  const std::string contentType(res[http::field::content_type]);
  std::optional<std::string_view> encoding;
  if (res.find(http::field::content_encoding) != res.end()) {
    encoding = res[http::field::content_encoding];
  }

  if (isEditablePage(contentType, encoding, head, status)) {
    http::response_parser<http::string_body> whole(std::move(*rp));
    whole.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read(*up->stream, up->buffer, whole, kTuple);
    if (ec) {
      co_await badGateway(ex, version, reason(ec));
      co_return After::close;
    }
    auto& page = whole.get();
    // Reusable only when the target allows keep-alive and sent nothing beyond this answer.
    const bool upstreamKeepAlive = page.keep_alive() && up->buffer.size() == 0;
    http::response<http::string_body> sent{page.result(), version};
    sent.reason(page.reason());
    copyEndToEnd(page, sent);
    if (auto edited = insertLoader(page.body(), tagSource)) {
      sent.body() = std::move(*edited);
      // The body changed, so Content-Encoding and ETag no longer describe it. Vary is merged with
      // Accept-Encoding through joinVary.
      sent.erase(http::field::content_encoding);
      sent.erase(http::field::etag);
      std::vector<std::string> vary;
      for (auto it = page.find(http::field::vary);
           it != page.end() && it->name() == http::field::vary; ++it) {
        vary.emplace_back(it->value());
      }
      sent.erase(http::field::vary);
      sent.set(http::field::vary, joinVary(vary, "Accept-Encoding"));
    } else {
      sent.body() = std::move(page.body());
    }
    // The length is recomputed from the final body. Any chunked framing from the target was
    // dropped as hop-by-hop.
    sent.content_length(sent.body().size());
    const bool keepAlive = clientKeepAlive && requestDone;
    sent.keep_alive(keepAlive);
    // The upstream goes back to the pool before the browser write, so a failed browser write does
    // not waste it.
    if (upstreamKeepAlive) pool.put(std::move(*up));
    auto [wec, wn] = co_await http::async_write(ex.stream, sent, kTuple);
    co_return (wec || !keepAlive) ? After::close : After::keep_alive;
  }

  // Everything else streams through as it arrives.
  http::response_parser<http::buffer_body> body(std::move(*rp));
  body.body_limit(boost::none);
  const auto& header = body.get();  // the parser's message moved along with it
  http::response<http::buffer_body> sent{header.result(), version};
  sent.reason(header.reason());
  copyEndToEnd(header, sent);
  const bool knownLength = header.has_content_length();
  bool keepAlive = clientKeepAlive && requestDone;
  const bool hasResponseBody = !head && bodyAllowed(status);
  // With no known length, an HTTP/1.1 browser gets chunked framing. An HTTP/1.0 browser instead
  // learns the end of the body from the connection closing.
  if (hasResponseBody && !knownLength) {
    if (version >= 11) {
      sent.chunked(true);
    } else {
      keepAlive = false;  // the end of the body is the end of the connection
    }
  }
  sent.keep_alive(keepAlive);
  http::response_serializer<http::buffer_body> sr{sent};
  if (!hasResponseBody || body.is_done()) {
    sent.body().data = nullptr;
    sent.body().size = 0;
    sent.body().more = false;
    // HEAD and bodyless statuses get the header alone. Otherwise an already complete body, such as
    // Content-Length 0, goes out through the normal write.
    if (head || !bodyAllowed(status)) {
      auto [ec, n] = co_await http::async_write_header(ex.stream, sr, kTuple);
      if (ec) co_return After::close;
    } else {
      auto [ec, n] = co_await http::async_write(ex.stream, sr, kTuple);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return After::close;
    }
  } else {
    // The same piece-by-piece loop as the request body, reading from the target and writing to the
    // browser.
    while (!sr.is_done()) {
      if (!body.is_done()) {
        body.get().body().data = buf.data();
        body.get().body().size = buf.size();
        auto [ec, n] = co_await http::async_read_some(*up->stream, up->buffer, body, kTuple);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) co_return After::close;  // the browser has the header already
        setChunk(sent.body(), buf.data(), buf.size() - body.get().body().size, !body.is_done());
      } else {
        sent.body().data = nullptr;
        sent.body().size = 0;
        sent.body().more = false;
      }
      auto [ec, n] = co_await http::async_write(ex.stream, sr, kTuple);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return After::close;
    }
  }
  // On every early return above, the upstream is dropped rather than pooled. Here it is reused
  // only after a complete body, keep-alive and no leftover buffered bytes.
  if (body.is_done() && body.keep_alive() && up->buffer.size() == 0) pool.put(std::move(*up));
  co_return keepAlive ? After::keep_alive : After::close;
}

}  // namespace markwright::proxy
