/*
 * Routes each request by path to one of two page endpoints. A POST to the action path decodes a
 * JSON submission, enqueues it in the store and broadcasts "task.queued" to the subscribers. A GET
 * to the socket path checks the websocket handshake and subscribes the page. It then sends a
 * snapshot built on the snapshots_ pool and streams every queued event until either side ends.
 * Both endpoints first pass the request's Host and Origin through isLocalHost and originAllowed.
 * New writes the first heartbeat before it creates the watch loop, which shares subscribers_ with
 * the endpoints.
 */
#include "session/hub.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "base/json_form.hpp"
#include "base/log.hpp"
#include "base/timestamp.hpp"
#include "session/heartbeat.hpp"

namespace markwright::session {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace json = boost::json;
using proxy::After;
using proxy::Exchange;

namespace {

// Completion token that makes each awaited operation return its error code in a tuple instead of
// throwing, so every failure below is handled where it happens.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// 2 MiB, that is 2,097,152 bytes; a body that grows past this leaves the submission unset and is
// answered as an invalid action.
constexpr std::size_t kActionLimit = 2 * 1024 * 1024;
constexpr std::string_view kActionPath = "/__markwright/action";
constexpr std::string_view kSocketPath = "/__markwright/ws";

// Each byte goes through unsigned char before std::tolower, since passing a negative char to it is
// undefined.
std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The host part of a Host header value: without port, without brackets.
std::string hostOnly(std::string_view host) {
  // A bracketed IPv6 host such as "[::1]:8080" yields "::1"; with no closing bracket, everything
  // after the '[' is kept.
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    return std::string(host.substr(1, close == std::string_view::npos ? host.npos : close - 1));
  }
  // Two or more colons can only be an unbracketed IPv6 literal such as "::1", so nothing is cut
  // off.
  if (host.find(':') != host.rfind(':')) return std::string(host);  // bare IPv6
  // "example:3000" yields "example"; with no colon, find returns npos and the whole string is
  // kept.
  return std::string(host.substr(0, host.find(':')));
}

// Splits a comma-separated header on commas, trims spaces and tabs and compares
// case-insensitively; token must already be lowercase, since only the header is lowered.
// "keep-alive, Upgrade" matches "upgrade".
bool hasToken(std::string_view header, std::string_view token) {
  const std::string lower = lowerAscii(header);
  std::size_t start = 0;
  // The <= lets the part after the last comma be checked; once start passes the end, the loop
  // stops.
  while (start <= lower.size()) {
    auto comma = lower.find(',', start);
    if (comma == std::string::npos) comma = lower.size();
    std::string_view part(lower.data() + start, comma - start);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (part == token) return true;
    start = comma + 1;
  }
  return false;
}

// A member of a submission: absent, null, or of the expected kind.
// Member names match without regard to case, an exact match first.
const json::value* member(const json::object& o, std::string_view name) {
  // The fallback compares each key, lowered, with name, so name must be given in lowercase:
  // "pageUrl" is found by the lookup for "pageurl".
  if (auto it = o.find(name); it != o.end()) return &it->value();
  for (const auto& kv : o) {
    if (lowerAscii(kv.key()) == name) return &kv.value();
  }
  return nullptr;
}

// Returns true for an absent or null member and leaves out untouched; false only for a present
// member that is not a string.
bool readString(const json::object& o, std::string_view name, std::string& out) {
  const json::value* v = member(o, name);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}

// Decodes one JSON value at the start of body as a submission; text after
// it is ignored. nullopt for malformed JSON or a member of the wrong type.
std::optional<Submission> decodeSubmission(std::string_view body) {
  // write_some stops once one complete value has been parsed. finish() is reached only if no
  // complete value was found yet, and it fails on truncated input.
  json::stream_parser parser;
  boost::system::error_code ec;
  parser.write_some(body.data(), body.size(), ec);
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec || !parser.done()) return std::nullopt;
  json::value v = parser.release();
  if (!v.is_object()) return std::nullopt;
  const json::object& o = v.get_object();
  Submission s;
  if (!readString(o, "id", s.clientId) || !readString(o, "type", s.type) ||
      !readString(o, "prompt", s.prompt) || !readString(o, "pageurl", s.pageUrl)) {
    return std::nullopt;
  }
  // Kept whatever its kind, null included, because member() returns a pointer even for a null
  // value.
  if (const json::value* e = member(o, "element")) s.element = *e;
  // A present, non-null "elements" that is not an array rejects the whole submission.
  if (const json::value* e = member(o, "elements"); e != nullptr && !e->is_null()) {
    if (!e->is_array()) return std::nullopt;
    s.elements = e->get_array();
  }
  if (const json::value* vp = member(o, "viewport")) s.viewport = *vp;
  return s;
}

// The status shown to the page: pending becomes "queued"; working shows the agent's own status
// text when non-empty, else "working"; any other state name, such as "completed", passes through.
std::string snapshotStatus(const StoredTask& t) {
  if (t.state == "pending") return "queued";
  if (t.state == "working") {
    if (t.task.agentStatus && !t.task.agentStatus->status.empty())
      return t.task.agentStatus->status;
    return "working";
  }
  return t.state;
}

// The "task.snapshot" message: every task's page status and changed files.
base::Result<std::string> snapshotMessage(const Store& store) {
  // A failed scan fails the whole snapshot; a task without changedFiles is sent with null.
  auto scan = store.Scan();
  if (!scan) return std::unexpected(scan.error());
  json::array tasks;
  for (const auto& [id, stored] : *scan) {
    json::value files = nullptr;
    if (stored.task.changedFiles) {
      json::array a;
      for (const auto& f : *stored.task.changedFiles) a.emplace_back(f);
      files = std::move(a);
    }
    tasks.push_back(json::object{
        {"taskId", id}, {"status", snapshotStatus(stored)}, {"changedFiles", std::move(files)}});
  }
  return encodeEvent("task.snapshot", "",
                     json::object{{"projectRoot", store.projectRoot()}, {"tasks", std::move(tasks)}});
}

}  // namespace

bool isLocalHost(std::string_view hostHeader, std::string_view listenHost) {
  const std::string host = lowerAscii(hostOnly(hostHeader));
  if (host.empty()) return false;
  if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return true;
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  if (!ec) return true;
  return !listenHost.empty() && host == lowerAscii(listenHost);
}

bool originAllowed(std::string_view origin, std::string_view hostHeader) {
  if (origin.empty()) return true;
  auto parsed = boost::urls::parse_uri(origin);
  if (!parsed) return false;
  return parsed->encoded_host_and_port() == hostHeader;
}

// The same started time is written as both startedAt and updatedAt, then handed to the watch loop
// so later rewrites keep startedAt. If the heartbeat cannot be written, no watch loop exists, and
// the hub's destructor finds nothing to stop.
base::Result<std::unique_ptr<Hub>> Hub::New(const std::string& projectRoot,
                                            const std::string& serverUrl,
                                            const std::string& listenHost) {
  auto store = NewStore(projectRoot);
  if (!store) return std::unexpected(store.error());
  std::unique_ptr<Hub> hub(new Hub(*store, listenHost));
  const std::string started = base::nowTimestamp();
  if (auto st = WriteServerState(*store, ::getpid(), serverUrl, started, started); !st) {
    return std::unexpected(st.error());
  }
  hub->watch_ = std::make_unique<WatchLoop>(*store, serverUrl, started, hub->subscribers_);
  return hub;
}

Hub::Hub(Store store, std::string listenHost)
    : store_(std::move(store)), listenHost_(std::move(listenHost)) {}

Hub::~Hub() { Close(); }

void Hub::Close() {
  if (watch_) watch_->stop();
}

proxy::asio::awaitable<After> Hub::serve(Exchange& ex) {
  const std::string_view target = ex.request().target();
  // The query string is dropped before matching, so "/__markwright/ws?x=1" still reaches the
  // websocket.
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == kActionPath) co_return co_await serveAction(ex);
  if (path == kSocketPath) co_return co_await serveWebSocket(ex);
  co_return co_await proxy::respondText(ex, http::status::not_found, "404 page not found");
}

proxy::asio::awaitable<After> Hub::serveAction(Exchange& ex) {
  const auto& req = ex.request();
  const proxy::Headers noStore{{"Cache-Control", "no-store"}};
  // Non-POST requests and requests failing the Host and Origin checks are refused before any of
  // the body is read.
  if (req.method() != http::verb::post) {
    proxy::Headers headers{{"Cache-Control", "no-store"}, {"Allow", "POST"}};
    co_return co_await proxy::respondText(ex, http::status::method_not_allowed,
                                          "method not allowed", std::move(headers));
  }
  const std::string host(req[http::field::host]);
  if (!isLocalHost(host, listenHost_) || !originAllowed(req[http::field::origin], host)) {
    co_return co_await proxy::respondText(ex, http::status::forbidden, "forbidden", noStore);
  }
  // Read now, before ex.parser is moved into the buffer-body parser below.
  const bool keepAlive = req.keep_alive();
  const unsigned version = req.version();

  // The body, up to the limit: counted as it arrives, since the header was
  // read before the limit applied.
  std::string body;
  bool tooLarge = false;
  if (!ex.parser.is_done()) {
    // Moving the header-only parser into one with a buffer_body lets the body arrive in 16 KiB
    // pieces into buf, so the size can be checked as it grows.
    http::request_parser<http::buffer_body> in(std::move(ex.parser));
    char buf[16384];
    while (!in.is_done()) {
      in.get().body().data = buf;
      in.get().body().size = sizeof buf;
      auto [ec, n] = co_await http::async_read_some(ex.stream, ex.buffer, in, kTuple);
      // need_buffer only means buf is full; the loop hands it back empty and reads on.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return After::close;
      // Bytes received are the buffer size minus what is left unfilled: 16384 offered with 16000
      // left means 384 bytes.
      body.append(buf, sizeof buf - in.get().body().size);
      // Checked after appending, so at most the limit plus one 16 KiB piece is held.
      if (body.size() > kActionLimit) {
        tooLarge = true;
        break;
      }
    }
  }

  http::status status = http::status::accepted;
  std::string answer;
  std::string contentType = "application/json";
  std::optional<Submission> submission;
  if (!tooLarge) submission = decodeSubmission(body);
  // Accepted only with a non-empty client ID and a type of "feedback.submit" or "plan.submit";
  // anything else, including an oversized or malformed body, gets 400.
  if (!submission || submission->clientId.empty() ||
      (submission->type != "feedback.submit" && submission->type != "plan.submit")) {
    status = http::status::bad_request;
    answer = "invalid action\n";
    contentType = "text/plain; charset=utf-8";
  } else if (auto task = store_.Enqueue(*submission); !task) {
    status = http::status::internal_server_error;
    answer = task.error().message() + "\n";
    contentType = "text/plain; charset=utf-8";
  } else {
    // Broadcast only after the task file exists, so a page is never told about a task the store
    // refused.
    subscribers_.broadcast("task.queued", "Waiting for Codex to pick up this task\u2026",
                           json::object{{"taskId", task->id}});
    // An ID of abc gives {"ok":true,"taskId":"abc"} followed by a newline.
    answer = "{\"ok\":true,\"taskId\":";
    base::json::appendString(answer, task->id);
    answer += "}\n";
  }

  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, contentType);
  res.set(http::field::cache_control, "no-store");
  // Only the plain-text error replies carry nosniff.
  if (status != http::status::accepted) res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(answer);
  res.prepare_payload();
  // An oversized body was not read to its end: the connection cannot go on.
  const bool goOn = keepAlive && !tooLarge;
  res.keep_alive(goOn);
  auto [ec, n] = co_await http::async_write(ex.stream, res, kTuple);
  // A failed write or a refused keep-alive closes the connection.
  co_return (ec || !goOn) ? After::close : After::keep_alive;
}

proxy::asio::awaitable<After> Hub::serveWebSocket(Exchange& ex) {
  using namespace asio::experimental::awaitable_operators;
  const auto& req = ex.request();
  const std::string host(req[http::field::host]);

  // The handshake checks, each answered plainly and reported as a warning.
  std::optional<std::pair<http::status, std::string>> refusal;
  // The checks run in this order and the first failure decides the status; the texts are written
  // to the log.
  if (req.method() != http::verb::get) {
    refusal = {
        {http::status::method_not_allowed,
         "websocket: the client is not using the websocket protocol: request method is not GET"}};
  } else if (!hasToken(req[http::field::connection], "upgrade")) {
    refusal = {{http::status::bad_request,
                "websocket: the client is not using the websocket protocol: 'upgrade' token not "
                "found in 'Connection' header"}};
  } else if (!hasToken(req[http::field::upgrade], "websocket")) {
    refusal = {{http::status::bad_request,
                "websocket: the client is not using the websocket protocol: 'websocket' token not "
                "found in 'Upgrade' header"}};
  } else if (req[http::field::sec_websocket_version] != "13") {
    refusal = {{http::status::bad_request,
                "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"}};
  } else if (req[http::field::sec_websocket_key].empty()) {
    refusal = {
        {http::status::bad_request,
         "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank"}};
  } else if (!isLocalHost(host, listenHost_) || !originAllowed(req[http::field::origin], host)) {
    refusal = {
        {http::status::forbidden, "websocket: request origin not allowed by Upgrader.CheckOrigin"}};
  }
  if (refusal) {
    base::log::warn("upgrade Markwright websocket", {{"error", refusal->second}});
    // The standard reason phrase is the body; the connection is closed either way.
    co_await proxy::respondText(ex, refusal->first, http::obsolete_reason(refusal->first));
    co_return After::close;
  }

  ex.markUpgraded();
  websocket::stream<beast::tcp_stream&> ws(ex.stream);
  // Incoming messages over 1 MiB fail the read, which ends the reader and so the connection.
  ws.read_message_max(1024 * 1024);
  // The parser's header-only request is handed to async_accept, which answers that same handshake.
  http::request<http::empty_body> handshake = ex.parser.release();
  auto [aec] = co_await ws.async_accept(handshake, kTuple);
  if (aec) {
    base::log::warn("upgrade Markwright websocket", {{"error", aec.message()}});
    co_return After::close;
  }
  // Every frame written from here on is a text frame.
  ws.text(true);

  // Subscribe before the scan, so an event raised meanwhile follows the
  // snapshot instead of being lost. The notify callback runs on the
  // broadcasting thread; it only pokes the writer's timer on our strand.
  auto executor = ex.stream.get_executor();
  // Expiring at the maximum time point means a wait ends only when the notify callback cancels it.
  // The shared_ptr keeps the timer alive for callbacks posted after this coroutine returns.
  auto wake = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  auto sub = std::make_shared<Subscription>(
      [wake, executor] { asio::post(executor, [wake] { wake->cancel(); }); });
  subscribers_.subscribe(sub);
  // Unsubscribed on every way out, cancellation at shutdown included.
  struct Unsubscribe {
    Subscribers& subscribers;
    std::shared_ptr<Subscription> sub;
    ~Unsubscribe() { subscribers.unsubscribe(sub); }
  } unsubscribe{subscribers_, sub};

  // The scan is done on the snapshot thread and only its text is kept: the
  // connection holds no copy of the tasks while it lasts.
  const auto snapshot = co_await asio::co_spawn(
      snapshots_,
      [this]() -> asio::awaitable<base::Result<std::string>> { co_return snapshotMessage(store_); },
      asio::use_awaitable);
  // On a failed scan nothing is sent; the Unsubscribe guard still removes the subscription.
  if (!snapshot) {
    base::log::warn("restore Markwright task statuses", {{"error", snapshot.error().message()}});
    co_return After::close;
  }
  // The snapshot is always the first frame, before any drained event.
  auto [sec, sn] = co_await ws.async_write(asio::buffer(*snapshot), kTuple);
  if (sec) co_return After::close;

  // The writer sends queued events in order; the reader discards whatever
  // the page sends. Either ending ends the connection.
  auto writer = [&]() -> asio::awaitable<void> {
    for (;;) {
      // Takes every event queued since the last drain, in the order they were queued.
      const std::vector<std::string> events = sub->drain();
      if (events.empty()) {
        // A closed subscription with nothing left to send ends the writer.
        if (sub->closed()) co_return;
        // No lost wake-up: nothing yields between the empty drain and the
        // wait, and a notify (posted to this strand after its event was
        // queued) runs only once the wait is pending.
        wake->expires_at(asio::steady_timer::time_point::max());
        // A cancel completes the wait with an error that the tuple carries and the loop ignores;
        // it just drains again.
        co_await wake->async_wait(kTuple);
        continue;
      }
      for (const std::string& event : events) {
        auto [wec, wn] = co_await ws.async_write(asio::buffer(event), kTuple);
        if (wec) co_return;
      }
    }
  };
  // Reading also lets the stream answer control frames and notice the page closing, which ends the
  // connection.
  auto reader = [&]() -> asio::awaitable<void> {
    beast::flat_buffer incoming;
    for (;;) {
      auto [rec, rn] = co_await ws.async_read(incoming, kTuple);
      if (rec) co_return;
      incoming.consume(incoming.size());
    }
  };
  // Whichever coroutine finishes first makes the operator cancel the other.
  co_await (writer() || reader());
  beast::error_code ignored;
  // The socket is shut down in both directions; After::upgraded tells the server the stream is no
  // longer HTTP.
  ex.stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  co_return After::upgraded;
}

}  // namespace markwright::session
