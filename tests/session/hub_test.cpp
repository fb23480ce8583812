// The hub over real sockets: submissions through the action endpoint, pages
// on real websockets, the agent's side through the store.
#include "session/hub.hpp"

#include <gtest/gtest.h>

#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <set>

#include "session/heartbeat.hpp"
#include "support/http.hpp"
#include "support/in_process.hpp"
#include "support/process.hpp"

namespace markwright::testing {
namespace {

namespace websocket = boost::beast::websocket;
namespace json = boost::json;
namespace fs = std::filesystem;

// A page's websocket to the hub; each message is one parsed event.
class Page {
 public:
  // The 20-second receive timeout makes a blocking read fail instead of hanging when an expected
  // event never comes. The decorator adds Origin only when one is given, and a refused handshake
  // makes this constructor throw.
  explicit Page(unsigned short port, std::string origin = "") : ws_(ioc_) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{20, 0};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    host_ = "127.0.0.1:" + std::to_string(port);
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(http::field::origin, origin);
    }));
    ws_.handshake(host_, "/__markwright/ws");
  }
  // Each message must end with a newline and hold exactly one JSON object. as_object throws on
  // anything else.
  json::object next() {
    beast::flat_buffer b;
    ws_.read(b);
    const std::string text = beast::buffers_to_string(b.data());
    EXPECT_EQ(text.back(), '\n');
    return json::parse(text).as_object();
  }
  // The next event of a type, skipping others.
  json::object nextOf(std::string_view type) {
    for (;;) {
      json::object e = next();
      if (e["type"].as_string() == type) return e;
    }
  }
  void send(const std::string& text) { ws_.write(asio::buffer(text)); }
  const std::string& host() const { return host_; }

 private:
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  std::string host_;
};

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // "devbox" is the host name accepted later in SubmissionsBecomePendingTasks.
    auto hub = session::Hub::New(project.path(), "http://127.0.0.1:1", "devbox");
    ASSERT_TRUE(hub) << hub.error().message();
    hub_ = std::move(*hub);
    server = std::make_unique<InProcessServer>(upstream.url(), hub_.get());
    // A second store on the same project plays the agent's side.
    store.emplace(*session::NewStore(project.path()));
  }
  void TearDown() override {
    // The server stops first, so no request reaches the hub after Close.
    server->stop(std::chrono::seconds(5));
    hub_->Close();
  }

  Response post(const std::string& body,
                std::vector<std::pair<std::string, std::string>> headers = {}) {
    Client c(server->port());
    Request req{http::verb::post, "/__markwright/action", 11};
    // Defaults Host to the server's own address. A Host entry in headers replaces it because set
    // overwrites.
    req.set(http::field::host, "127.0.0.1:" + std::to_string(server->port()));
    req.set(http::field::content_type, "application/json");
    for (auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    // Sets Content-Length from the body.
    req.prepare_payload();
    return c.send(req);
  }
  std::size_t pendingCount() {
    std::size_t n = 0;
    // Throws if the pending directory has not been created.
    for ([[maybe_unused]] auto& e : fs::directory_iterator(project / ".codex/tasks/pending")) ++n;
    return n;
  }

  TempDir project;
  Upstream upstream{Upstream::each(
      [](const Request&) { return makeResponse(http::status::ok, "text/plain", "upstream"); })};
  std::unique_ptr<session::Hub> hub_;
  std::unique_ptr<InProcessServer> server;
  std::optional<session::Store> store;
};

const std::string kPlan =
    R"({"id":"t1","type":"plan.submit","prompt":"Make it blue","elements":[{"tag":"h1"}],"pageUrl":"http://localhost:3100/","viewport":{"width":800}})";

// Wrongly shaped or malformed bodies all get 400 "invalid action", while an empty prompt gets past
// parsing and fails with 500. An Origin that does not name the Host, or a Host that is neither
// configured nor local, gets 403. Every answer is no-store, and none of them creates a pending
// file.
TEST_F(HubTest, ActionAnswers) {
  struct Case {
    std::string name, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string answer;
  } cases[] = {
      {"empty object", "{}", {}, 400, "invalid action\n"},
      {"other type",
       R"({"id":"a","type":"feedback.other","prompt":"p"})",
       {},
       400,
       "invalid action\n"},
      {"numeric id", R"({"id":5,"type":"plan.submit","prompt":"p"})", {}, 400, "invalid action\n"},
      {"malformed", R"({"id":"a",)", {}, 400, "invalid action\n"},
      {"elements not a list",
       R"({"id":"a","type":"plan.submit","prompt":"p","elements":{}})",
       {},
       400,
       "invalid action\n"},
      {"empty prompt",
       R"({"id":"a","type":"plan.submit","prompt":""})",
       {},
       500,
       "feedback prompt is required\n"},
      {"foreign origin", kPlan, {{"Origin", "http://evil.example"}}, 403, "forbidden\n"},
      {"origin naming another host", kPlan, {{"Origin", "http://localhost:1"}}, 403, "forbidden\n"},
      {"rebound host name",
       kPlan,
       {{"Host", "attacker.example"}, {"Origin", "http://attacker.example"}},
       403,
       "forbidden\n"},
  };
  for (const auto& c : cases) {
    const Response res = post(c.body, c.headers);
    EXPECT_EQ(res.result_int(), c.status) << c.name;
    EXPECT_EQ(res.body(), c.answer) << c.name;
    EXPECT_EQ(res[http::field::cache_control], "no-store") << c.name;
  }
  EXPECT_EQ(pendingCount(), 0u);

  Client c(server->port());
  Request get{http::verb::get, "/__markwright/action", 11};
  get.set(http::field::host, "127.0.0.1");
  const Response res = c.send(get);
  // The action endpoint takes only POST, and the 405 says so in Allow.
  EXPECT_EQ(res.result_int(), 405);
  EXPECT_EQ(res[http::field::allow], "POST");
  EXPECT_EQ(res[http::field::cache_control], "no-store");
}

TEST_F(HubTest, SubmissionsBecomePendingTasks) {
  const std::string port = std::to_string(server->port());
  // Without Origin, with an Origin naming the Host, and under a configured
  // or .localhost name.
  struct Case {
    std::string id;
    std::vector<std::pair<std::string, std::string>> headers;
  } cases[] = {
      {"a1", {}},
      {"a2", {{"Origin", "http://127.0.0.1:" + port}}},
      {"a3", {{"Host", "devbox:" + port}, {"Origin", "https://devbox:" + port}}},
      {"a4", {{"Host", "shop.localhost"}}},
  };
  for (const auto& c : cases) {
    const Response res =
        post(R"({"id":")" + c.id + R"(","type":"plan.submit","prompt":"p"})", c.headers);
    EXPECT_EQ(res.result_int(), 202) << c.id << " " << res.body();
    EXPECT_EQ(res[http::field::content_type], "application/json");
    EXPECT_EQ(res.body(), "{\"ok\":true,\"taskId\":\"" + c.id + "\"}\n");
  }
  // An ID with path characters is replaced by a generated one.
  const Response odd = post(R"({"id":"../abc/def","type":"feedback.submit","prompt":"p"})");
  ASSERT_EQ(odd.result_int(), 202);
  const std::string id = std::string(json::parse(odd.body()).at("taskId").as_string());
  EXPECT_EQ(id.size(), 24u);
  EXPECT_TRUE(fs::exists(project / (".codex/tasks/pending/" + id + ".json")));
  // The same ID twice: the second is refused and nothing is lost.
  EXPECT_EQ(post(kPlan).result_int(), 202);
  const Response again = post(kPlan);
  EXPECT_EQ(again.result_int(), 500);
  EXPECT_EQ(again.body(), "task already exists\n");
  // Six files: a1 to a4, the generated one, and the first t1.
  EXPECT_EQ(pendingCount(), 6u);
}

// A prompt of 2 MiB goes past the body limit and gets the same answer as a malformed body.
TEST_F(HubTest, OversizedBodyIsRefused) {
  std::string big =
      R"({"id":"big","type":"plan.submit","prompt":")" + std::string(2 * 1024 * 1024, 'x') + "\"}";
  const Response res = post(big);
  EXPECT_EQ(res.result_int(), 400);
  EXPECT_EQ(res.body(), "invalid action\n");
  EXPECT_EQ(pendingCount(), 0u);
}

// A new page first gets a snapshot with the project root and no tasks, and the snapshot has no
// message member. Text sent by a page is ignored. Every later event reaches every open page.
TEST_F(HubTest, PagesGetTheSnapshotThenEveryEvent) {
  Page first(server->port());
  const json::object snap = first.next();
  EXPECT_EQ(snap.at("type").as_string(), "task.snapshot");
  EXPECT_FALSE(snap.contains("message"));
  EXPECT_EQ(snap.at("data").at("projectRoot").as_string(), project.path());
  EXPECT_TRUE(snap.at("data").at("tasks").as_array().empty());

  Page second(server->port(), "http://127.0.0.1:" + std::to_string(server->port()));
  second.next();
  first.send("anything the page says is ignored");

  ASSERT_EQ(post(kPlan).result_int(), 202);
  for (Page* p : {&first, &second}) {
    const json::object queued = p->next();
    EXPECT_EQ(queued.at("type").as_string(), "task.queued");
    EXPECT_EQ(queued.at("message").as_string(), "Waiting for Codex to pick up this task\u2026");
    EXPECT_EQ(queued.at("data").at("taskId").as_string(), "t1");
  }

  // The agent claims it: claimed, then the claim's status.
  base::CancelToken token;
  // Claiming produces two events in order: task.claimed, then task.status with "working".
  ASSERT_TRUE(store->ClaimNext(token));
  const json::object claimed = first.next();
  EXPECT_EQ(claimed.at("type").as_string(), "task.claimed");
  EXPECT_EQ(claimed.at("message").as_string(), "Codex claimed this task.");
  const json::object status = first.next();
  EXPECT_EQ(status.at("type").as_string(), "task.status");
  EXPECT_EQ(status.at("message").as_string(), "The coding agent is applying visual feedback");
  EXPECT_EQ(status.at("data").at("status").as_string(), "working");

  ASSERT_TRUE(store->Progress("t1", "Editing <h1>"));
  // nextOf skips any events in between, since only the matching type is checked.
  EXPECT_EQ(first.nextOf("task.status").at("message").as_string(), "Editing <h1>");
  ASSERT_TRUE(store->Finish("t1", "completed", "Made it blue", {}));
  const json::object done = first.nextOf("task.completed");
  EXPECT_EQ(done.at("message").as_string(), "Made it blue");
  EXPECT_TRUE(done.at("data").at("changedFiles").as_array().empty());
  EXPECT_EQ(second.nextOf("task.completed").at("data").at("taskId").as_string(), "t1");

  // A page opened now sees the finished task in its snapshot.
  Page late(server->port());
  const json::object later = late.next();
  const auto& tasks = later.at("data").at("tasks").as_array();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].at("status").as_string(), "completed");
  EXPECT_TRUE(tasks[0].at("changedFiles").is_array());
}

// 4 threads each post 6 tasks, giving 24 distinct IDs. The set ignores repeats, and a lost event
// would leave the loop blocked until the receive timeout throws.
TEST_F(HubTest, EventsInQuickSuccessionAllArrive) {
  Page page(server->port());
  page.next();
  // Submissions from several threads at once: every event must reach the
  // page, also those queued while its writer is busy sending.
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([this, t] {
      for (int i = 0; i < 6; ++i) {
        const std::string id = "q" + std::to_string(t) + "-" + std::to_string(i);
        post(R"({"id":")" + id + R"(","type":"plan.submit","prompt":"p"})");
      }
    });
  }
  for (auto& s : senders) s.join();
  std::set<std::string> seen;
  while (seen.size() < 24)
    seen.insert(std::string(page.nextOf("task.queued").at("data").at("taskId").as_string()));
  EXPECT_EQ(seen.size(), 24u);
}

TEST_F(HubTest, WebsocketHandshakeChecks) {
  const std::string port = std::to_string(server->port());
  // Accepted whatever the origin's scheme, when it names the Host exactly.
  Page ok(server->port(), "https://127.0.0.1:" + port);
  EXPECT_EQ(ok.next().at("type").as_string(), "task.snapshot");
  for (const std::string& origin :
       std::vector<std::string>{"http://localhost:" + port, "http://evil.example"}) {
    EXPECT_THROW(Page(server->port(), origin), boost::system::system_error) << origin;
  }
  // Not a websocket request at all.
  const Response plain = fetch(server->port(), http::verb::get, "/__markwright/ws");
  EXPECT_EQ(plain.result_int(), 400);
}

TEST_F(HubTest, CloseRemovesTheHeartbeat) {
  // Creating the hub wrote a fresh heartbeat, so this check passes.
  EXPECT_TRUE(session::checkHeartbeat(*store));
  hub_->Close();
  EXPECT_FALSE(fs::exists(project / ".codex/tasks/server.json"));
  // A second Close finds nothing to remove and must still return quietly.
  hub_->Close();
}

// The stalled subscriber's wake callback does nothing and it is never drained, while the live one
// drains after each broadcast. The stalled queue keeps only kCapacity events, while the live one
// gets all 100 with one wake per broadcast. Unsubscribing closes the stalled one, and later
// broadcasts no longer reach it.
TEST(Fanout, AStalledSubscriberLosesOnlyItsOwnEvents) {
  session::Subscribers subs;
  int wakes = 0;
  auto stalled = std::make_shared<session::Subscription>([] {});
  auto live = std::make_shared<session::Subscription>([&] { ++wakes; });
  subs.subscribe(stalled);
  subs.subscribe(live);
  std::vector<std::string> got;
  for (int i = 0; i < 100; ++i) {
    subs.broadcast("task.queued", "", json::object{{"taskId", std::to_string(i)}});
    for (auto& e : live->drain()) got.push_back(e);
  }
  EXPECT_EQ(got.size(), 100u);
  EXPECT_EQ(wakes, 100);
  EXPECT_EQ(stalled->drain().size(), session::Subscription::kCapacity);
  subs.unsubscribe(stalled);
  EXPECT_TRUE(stalled->closed());
  subs.broadcast("task.queued", "", nullptr);
  EXPECT_TRUE(stalled->drain().empty());
  EXPECT_EQ(subs.size(), 1u);
}

TEST(Fanout, EventForm) {
  // Data keys come out sorted, "<" and ">" are escaped, and each event ends with a newline. An
  // empty message is left out, and a null data member is left out as well.
  EXPECT_EQ(
      session::encodeEvent("task.failed", "", json::object{{"taskId", "a"}, {"result", "<x>"}}),
      "{\"type\":\"task.failed\",\"data\":{\"result\":\"\\u003cx\\u003e\",\"taskId\":\"a\"}}\n");
  EXPECT_EQ(session::encodeEvent("t", "m", nullptr), "{\"type\":\"t\",\"message\":\"m\"}\n");
}

}  // namespace
}  // namespace markwright::testing
