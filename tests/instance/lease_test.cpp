// Acquire against real files and real peers on 127.0.0.1, and the lease
// handler that answers a newer instance.
#include "instance/lease.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "instance/env.hpp"
#include "instance/target_key.hpp"
#include "support/http_peer.hpp"
#include "support/process.hpp"

namespace markwright::instance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::httpAnswer;
using testing::HttpPeer;
using testing::PeerAnswer;
using testing::PeerRequest;
using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* kTarget = "http://localhost:3000";
constexpr const char* kKey = "loopback:3000";
const std::string kToken(64, 'a');

const std::string kIdentity = R"({"application":"markwright","target":"loopback:3000"})";

std::string recordText(const std::string& target, const std::string& url,
                       const std::string& token) {
  return R"({"target":")" + target + R"(","url":")" + url + R"(","token":")" + token + "\"}\n";
}

// A port on 127.0.0.1 where nothing listens.
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A stand-in for a running instance that answers the identity check as
// identity and the shutdown request with shutdownStatus (releasing its
// listener when release is set).
HttpPeer::Handler fakeInstance(std::string identity, int shutdownStatus, bool release) {
  return [=](const PeerRequest& r) -> PeerAnswer {
    if (r.method == "GET" && r.target == "/__markwright/instance") {
      return {httpAnswer(200, identity, {{"Content-Type", "application/json"}})};
    }
    if (r.method == "POST" && r.target == "/__markwright/shutdown") {
      return {httpAnswer(shutdownStatus), false, release && shutdownStatus == 202};
    }
    return {httpAnswer(404, "404 page not found\n")};
  };
}

std::vector<std::string> methodsAndPaths(const HttpPeer& peer) {
  std::vector<std::string> out;
  for (const auto& r : peer.requests()) out.push_back(r.method + " " + r.target);
  return out;
}

class AcquireTest : public ::testing::Test {
 protected:
  AcquireTest() { env.set("MARKWRIGHT_RUNTIME_DIR", runtime); }

  void writeRecord(const std::string& text) {
    fs::create_directories(runtime);
    std::ofstream(recordPath, std::ios::binary) << text;
  }

  static Context bound(std::chrono::milliseconds timeout = 20s) {
    return Context::withTimeout(base::CancelToken(), timeout);
  }

  // Acquire that must fail; the message must never reveal a token.
  std::string acquireError(const Context& ctx) {
    auto lease = Acquire(ctx, kTarget);
    EXPECT_FALSE(lease.has_value());
    if (lease) return "";
    const std::string message = lease.error().message();
    EXPECT_EQ(message.find(kToken), std::string::npos) << message;
    return message;
  }

  TempDir tmp;
  ScopedEnv env;
  const std::string runtime = tmp / "run";
  const std::string recordPath = runtime + "/" + fileBase(kKey) + ".json";
};

TEST_F(AcquireTest, WithoutRecord) {
  auto lease = Acquire(bound(), kTarget);
  ASSERT_TRUE(lease.has_value()) << lease.error().message();
  EXPECT_EQ((*lease)->targetKey(), kKey);
  EXPECT_EQ((*lease)->recordPath(), recordPath);
  EXPECT_FALSE((*lease)->Replaced().cancelled());
}

TEST_F(AcquireTest, InvalidTargetOrRuntimeDirectory) {
  EXPECT_EQ(Acquire(bound(), "localhost:3000").error().message(),
            "target must be an http or https URL: \"localhost:3000\"");
  std::ofstream(tmp / "file") << "x";
  env.set("MARKWRIGHT_RUNTIME_DIR", tmp / "file");
  EXPECT_EQ(Acquire(bound(), kTarget).error().message(),
            "instance runtime path must be a directory: " + tmp / "file");
}

// Records that cannot name a previous instance of this target are ignored
// without any request, even when something listens at their address.
TEST_F(AcquireTest, IgnoredRecordsSendNothing) {
  HttpPeer peer(fakeInstance(kIdentity, 202, true));
  const std::string records[] = {
      recordText("devbox:3000", peer.url(), kToken),
      recordText(kKey, peer.url(), std::string(63, 'a')),
      recordText(kKey, peer.url(), std::string(65, 'a')),
      "this is not JSON",
      R"({"target":"loopback:3000","url":")" + peer.url() + R"(","token":7})",
      "null",
      "[]",
  };
  for (const auto& text : records) {
    writeRecord(text);
    auto lease = Acquire(bound(), kTarget);
    EXPECT_TRUE(lease.has_value()) << text << ": " << lease.error().message();
  }
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(AcquireTest, StaleRecord) {
  writeRecord(recordText(kKey, "http://127.0.0.1:" + std::to_string(closedPort()), kToken));
  auto lease = Acquire(bound(), kTarget);
  EXPECT_TRUE(lease.has_value()) << lease.error().message();
}

// Something answers at the recorded address, but not as an instance for this
// key: it is left alone.
TEST_F(AcquireTest, UnconfirmedPeerGetsNoShutdown) {
  HttpPeer elsewhere(fakeInstance(kIdentity, 202, true));
  struct Case {
    std::string name;
    std::string answer;
  } cases[] = {
      {"404", httpAnswer(404, "404 page not found\n")},
      {"redirect", httpAnswer(302, "", {{"Location", elsewhere.url() + "/__markwright/instance"}})},
      {"other target", httpAnswer(200, R"({"application":"markwright","target":"loopback:4000"})")},
      {"other application", httpAnswer(200, R"({"application":"vite","target":"loopback:3000"})")},
      {"no application", httpAnswer(200, R"({"target":"loopback:3000"})")},
      {"not JSON", httpAnswer(200, "<html>hello</html>")},
      {"500", httpAnswer(500, kIdentity)},
      // Only the first 4096 bytes of the body are read.
      {"identity past 4096 bytes",
       httpAnswer(200, R"({"pad":")" + std::string(4096, 'x') +
                           R"(","application":"markwright","target":"loopback:3000"})")},
      {"garbage", "SSH-2.0-OpenSSH_9.2\r\n"},
  };
  for (const auto& c : cases) {
    HttpPeer peer([&](const PeerRequest&) { return PeerAnswer{c.answer}; });
    writeRecord(recordText(kKey, peer.url(), kToken));
    auto lease = Acquire(bound(), kTarget);
    EXPECT_TRUE(lease.has_value()) << c.name << ": " << lease.error().message();
    EXPECT_EQ(methodsAndPaths(peer), std::vector<std::string>{"GET /__markwright/instance"})
        << c.name;
  }
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(AcquireTest, StopsAConfirmedInstance) {
  struct Case {
    std::string name;
    std::string identity;
  } cases[] = {
      {"exact", kIdentity},
      {"names in other case, extra members",
       R"({"Application":"markwright","TARGET":"loopback:3000","pid":12})"},
  };
  for (const auto& c : cases) {
    HttpPeer peer(fakeInstance(c.identity, 202, true));
    writeRecord(recordText(kKey, peer.url(), kToken));
    auto lease = Acquire(bound(), kTarget);
    ASSERT_TRUE(lease.has_value()) << c.name << ": " << lease.error().message();
    const auto requests = peer.requests();
    ASSERT_EQ(methodsAndPaths(peer), (std::vector<std::string>{"GET /__markwright/instance",
                                                               "POST /__markwright/shutdown"}))
        << c.name;
    for (const auto& r : requests) {
      EXPECT_EQ(r.headers.at("authorization"), "Bearer " + kToken);
      EXPECT_FALSE(r.headers.contains("origin"));
      EXPECT_FALSE(r.headers.contains("sec-fetch-site"));
      EXPECT_EQ(r.headers.at("host"), peer.address());
    }
  }
}

TEST_F(AcquireTest, UnresponsivePeer) {
  HttpPeer peer([](const PeerRequest&) { return PeerAnswer{"", true}; });
  writeRecord(recordText(kKey, peer.url(), kToken));
  const auto start = std::chrono::steady_clock::now();
  const std::string message = acquireError(bound());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_TRUE(message.starts_with("previous Markwright is unresponsive: GET " + peer.url() +
                                  "/__markwright/instance: "))
      << message;
}

TEST_F(AcquireTest, UnresponsiveWhenTheDeadlineComesFirst) {
  HttpPeer peer([](const PeerRequest&) { return PeerAnswer{"", true}; });
  writeRecord(recordText(kKey, peer.url(), kToken));
  EXPECT_EQ(acquireError(bound(200ms)), "previous Markwright is unresponsive: GET " + peer.url() +
                                            "/__markwright/instance: context deadline exceeded");
}

TEST_F(AcquireTest, RefusedShutdown) {
  HttpPeer peer(fakeInstance(kIdentity, 500, false));
  writeRecord(recordText(kKey, peer.url(), kToken));
  EXPECT_EQ(acquireError(bound()), "previous Markwright refused replacement: HTTP 500");
}

TEST_F(AcquireTest, ShutdownAnswerLost) {
  HttpPeer peer([](const PeerRequest& r) -> PeerAnswer {
    if (r.method == "POST") return {"", false, true};  // closes without an answer
    return {httpAnswer(200, kIdentity)};
  });
  writeRecord(recordText(kKey, peer.url(), kToken));
  const std::string message = acquireError(bound());
  EXPECT_TRUE(message.starts_with("stop previous Markwright: POST " + peer.url() +
                                  "/__markwright/shutdown: "))
      << message;
}

TEST_F(AcquireTest, PeerThatKeepsAnsweringAfterShutdown) {
  HttpPeer peer(fakeInstance(kIdentity, 202, false));
  writeRecord(recordText(kKey, peer.url(), kToken));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(acquireError(bound()), "previous Markwright did not release its listener");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5900ms);
  const auto requests = methodsAndPaths(peer);
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[1], "POST /__markwright/shutdown");
  EXPECT_EQ(requests.back(), "GET /__markwright/instance");
}

// An interrupt while waiting for the release ends Acquire with the
// cancellation; it does not hand out a lease for a target still served.
TEST_F(AcquireTest, CancelledWhileWaitingForRelease) {
  const base::CancelToken interrupt;
  std::atomic<bool> shutdownSeen{false};
  HttpPeer peer([&](const PeerRequest& r) -> PeerAnswer {
    if (r.method == "POST") {
      shutdownSeen = true;
      return {httpAnswer(202)};
    }
    // The interrupt arrives during the first check after the shutdown,
    // which it has to cut short.
    if (shutdownSeen) {
      interrupt.cancel();
      return {"", true};
    }
    return {httpAnswer(200, kIdentity)};
  });
  writeRecord(recordText(kKey, peer.url(), kToken));
  EXPECT_EQ(acquireError(Context::withTimeout(interrupt, 20s)), "context canceled");
}

TEST_F(AcquireTest, UnreadableRecordFailsAndReleasesTheLock) {
  fs::create_directories(recordPath);
  EXPECT_EQ(acquireError(bound()), "read " + recordPath + ": is a directory");
  fs::remove(recordPath);
  auto lease = Acquire(bound(1s), kTarget);
  EXPECT_TRUE(lease.has_value()) << lease.error().message();
}

TEST_F(AcquireTest, LockHeldElsewhere) {
  auto first = Acquire(bound(), kTarget);
  ASSERT_TRUE(first.has_value());

  EXPECT_EQ(acquireError(bound(150ms)),
            "acquire frontend instance lock: context deadline exceeded\n"
            "context deadline exceeded");

  const base::CancelToken interrupt;
  interrupt.cancel();
  EXPECT_EQ(acquireError(Context::withTimeout(interrupt, 20s)),
            "acquire frontend instance lock: context canceled\ncontext canceled");
}

TEST_F(AcquireTest, SecondAcquireWaitsForReady) {
  auto first = Acquire(bound(), kTarget);
  ASSERT_TRUE(first.has_value());
  std::atomic<bool> ready{false};
  std::atomic<bool> readyBeforeSecond{false};
  std::thread second([&] {
    auto lease = Acquire(bound(), kTarget);
    EXPECT_TRUE(lease.has_value()) << lease.error().message();
    readyBeforeSecond = ready.load();
  });
  ready = true;
  ASSERT_TRUE((*first)->Ready().has_value());
  second.join();
  EXPECT_TRUE(readyBeforeSecond);
  // Close after Ready releases nothing more and does no harm.
  (*first)->Close();
}

// The whole protocol between two leases: the older one serves its endpoints
// through a peer that stops listening once it has been replaced.
TEST_F(AcquireTest, NewerLeaseReplacesOlder) {
  auto older = Acquire(bound(), kTarget);
  ASSERT_TRUE(older.has_value());
  Lease& a = **older;
  HttpPeer peer([&](const PeerRequest& r) -> PeerAnswer {
    LeaseRequest request{r.method, r.target, "", "", std::nullopt};
    if (auto it = r.headers.find("authorization"); it != r.headers.end()) {
      request.authorization = it->second;
    }
    auto response = a.handle(request);
    if (!response) return {httpAnswer(404)};
    return {httpAnswer(response->status, response->body, response->headers), false,
            a.Replaced().cancelled()};
  });
  ASSERT_TRUE(a.Publish(peer.address()).has_value());
  ASSERT_TRUE(a.Ready().has_value());

  auto newer = Acquire(bound(), "https://127.0.0.1:3000/other");  // the same key
  ASSERT_TRUE(newer.has_value()) << newer.error().message();
  EXPECT_TRUE(a.Replaced().cancelled());
  EXPECT_EQ(methodsAndPaths(peer), (std::vector<std::string>{"GET /__markwright/instance",
                                                             "POST /__markwright/shutdown"}));

  ASSERT_TRUE((*newer)->Publish("[::]:4000").has_value());
  std::ifstream in(recordPath);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("\"url\":\"http://[::1]:4000\""), std::string::npos) << text;
}

class LeaseHandler : public AcquireTest {
 protected:
  void SetUp() override {
    auto acquired = Acquire(bound(), kTarget);
    ASSERT_TRUE(acquired.has_value());
    lease = std::move(*acquired);
    ASSERT_TRUE(lease->Publish("127.0.0.1:3100").has_value());
    std::ifstream in(recordPath);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    token = text.substr(text.find("\"token\":\"") + 9, 64);
  }

  std::unique_ptr<Lease> lease;
  std::string token;
};

using Headers = std::vector<std::pair<std::string, std::string>>;
const Headers kRefusal = {{"Cache-Control", "no-store"},
                          {"Content-Type", "text/plain; charset=utf-8"},
                          {"X-Content-Type-Options", "nosniff"}};

TEST_F(LeaseHandler, Answers) {
  const std::string bearer = "Bearer " + token;
  struct Case {
    std::string name;
    LeaseRequest request;
    int status;
    Headers headers;
    std::string body;
  } cases[] = {
      {"identity",
       {"GET", "/__markwright/instance", "", "", bearer},
       200,
       {{"Cache-Control", "no-store"}, {"Content-Type", "application/json"}},
       kIdentity + "\n"},
      {"no token",
       {"GET", "/__markwright/instance", "", "", std::nullopt},
       403,
       kRefusal,
       "forbidden\n"},
      {"empty token", {"GET", "/__markwright/instance", "", "", ""}, 403, kRefusal, "forbidden\n"},
      {"lower-case bearer",
       {"GET", "/__markwright/instance", "", "", "bearer " + token},
       403,
       kRefusal,
       "forbidden\n"},
      {"token alone",
       {"GET", "/__markwright/instance", "", "", token},
       403,
       kRefusal,
       "forbidden\n"},
      {"token cut short",
       {"GET", "/__markwright/instance", "", "", bearer.substr(0, 70)},
       403,
       kRefusal,
       "forbidden\n"},
      {"token extended",
       {"GET", "/__markwright/instance", "", "", bearer + "0"},
       403,
       kRefusal,
       "forbidden\n"},
      {"origin",
       {"GET", "/__markwright/instance", "http://localhost:3100", "", bearer},
       403,
       kRefusal,
       "forbidden\n"},
      {"sec-fetch-site",
       {"GET", "/__markwright/instance", "", "same-origin", bearer},
       403,
       kRefusal,
       "forbidden\n"},
      {"origin on shutdown",
       {"POST", "/__markwright/shutdown", "null", "", bearer},
       403,
       kRefusal,
       "forbidden\n"},
      {"shutdown without token",
       {"POST", "/__markwright/shutdown", "", "", std::nullopt},
       403,
       kRefusal,
       "forbidden\n"},
      {"post identity",
       {"POST", "/__markwright/instance", "", "", bearer},
       405,
       kRefusal,
       "method not allowed\n"},
      {"head identity",
       {"HEAD", "/__markwright/instance", "", "", bearer},
       405,
       kRefusal,
       "method not allowed\n"},
      {"get shutdown",
       {"GET", "/__markwright/shutdown", "", "", bearer},
       405,
       kRefusal,
       "method not allowed\n"},
  };
  for (const auto& c : cases) {
    auto got = lease->handle(c.request);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->status, c.status) << c.name;
    EXPECT_EQ(got->headers, c.headers) << c.name;
    EXPECT_EQ(got->body, c.body) << c.name;
  }
  EXPECT_FALSE(lease->Replaced().cancelled());
}

TEST_F(LeaseHandler, OtherPathsGoOn) {
  for (std::string path :
       {"/__markwright/instance/", "/__markwright/shutdown/", "/", "/__markwright/Instance",
        "/__markwright/health", "/x/__markwright/instance", "//__markwright/instance"}) {
    EXPECT_FALSE(lease->handle({"GET", path, "", "", "Bearer " + token}).has_value()) << path;
    EXPECT_FALSE(lease->handle({"POST", path, "", "", "Bearer " + token}).has_value()) << path;
  }
  EXPECT_FALSE(lease->Replaced().cancelled());
}

TEST_F(LeaseHandler, ShutdownFiresOnce) {
  int fired = 0;
  auto subscription = lease->Replaced().onCancel([&] { ++fired; });
  for (int i = 0; i < 2; ++i) {
    auto got = lease->handle({"POST", "/__markwright/shutdown", "", "", "Bearer " + token});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, 202);
    EXPECT_EQ(got->headers, (Headers{{"Cache-Control", "no-store"}}));
    EXPECT_EQ(got->body, "");
  }
  EXPECT_TRUE(lease->Replaced().cancelled());
  EXPECT_EQ(fired, 1);
}

}  // namespace
}  // namespace markwright::instance
