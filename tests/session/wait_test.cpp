/*
 * Tests Next, which checks the server heartbeat, honours a stop file and a cancel token, and
 * claims the next pending task, optionally blocking until one arrives. Tests that wait run Next on
 * another thread through startNext and bound every wait by kGenerous, so a broken wait fails the
 * test instead of hanging it.
 */
#include "session/wait.hpp"

#include <gtest/gtest.h>

#include <future>

#include "fixture.hpp"

namespace markwright::session {
namespace {

using namespace std::chrono;
using Wait = StoreTest;
using Outcome = base::Result<std::optional<TaskDocument>>;

// Upper bound on how long a test waits for Next to return.
constexpr auto kGenerous = seconds(20);

std::future<Outcome> startNext(const Store& store, const base::CancelToken& token, bool wait,
                               std::string stopFile = "") {
  // Next runs on its own thread so the test can change the queue, the stop file or the token
  // meanwhile; the cancel case relies on the copied token seeing a cancel made on the original.
  return std::async(std::launch::async, [=] { return Next(store, token, wait, stopFile); });
}

TEST_F(Wait, HealthyServerAndEmptyQueueIsIdle) {
  healthy();
  auto got = Next(store_, base::CancelToken(), false, "");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(*got);
}

TEST_F(Wait, ClaimsWhatIsPending) {
  healthy();
  put(kPending, "t1", taskJson("t1"));
  auto got = Next(store_, base::CancelToken(), false, "");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->stringMember("id"), "t1");
}

// Without server state, Next takes at least a second before failing with not_found and the missing
// state path, and it leaves the pending task alone.
TEST_F(Wait, NoServerFailsAfterTheGraceAndClaimsNothing) {
  put(kPending, "t1", taskJson("t1"));
  const auto start = steady_clock::now();
  auto got = Next(store_, base::CancelToken(), false, "");
  const auto took = steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "Markwright heartbeat unhealthy; verify or restart the server: open " +
                serverStatePath(store_) + ": no such file or directory");
  EXPECT_TRUE(got.error().is(base::Cond::not_found));
  EXPECT_GE(took, seconds(1));
  EXPECT_TRUE(exists(kPending, "t1"));
}

TEST_F(Wait, AStopFileWinsOverAPendingTask) {
  // The stop file is checked before any claim, so an existing stop file ends the call with stopped
  // even though a task is ready.
  healthy();
  put(kPending, "t1", taskJson("t1"));
  const std::string stop = project_ / "stop.flag";
  spit(stop, "");
  auto got = Next(store_, base::CancelToken(), true, stop);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "task wait stopped by stop file");
  EXPECT_TRUE(got.error().is(base::Cond::stopped));
  EXPECT_TRUE(exists(kPending, "t1"));
}

TEST_F(Wait, ExaminingTheStopFileCanFail) {
  // The stop path runs through a regular file, so stat fails with "not a directory", and that
  // error is returned rather than read as no stop file.
  healthy();
  spit(project_ / "file", "");
  auto got = Next(store_, base::CancelToken(), true, project_ / "file/stop");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "stat " + (project_ / "file/stop") + ": not a directory");
}

TEST_F(Wait, WaitsForATaskQueuedLater) {
  // Next is already blocked on an empty queue when Enqueue runs; it must pick up the task and move
  // it to working.
  HeartbeatKeeper server(store_);
  base::CancelToken token;
  auto waiting = startNext(store_, token, true);
  Submission s;
  s.clientId = "late";
  s.type = "feedback.submit";
  s.prompt = "p";
  ASSERT_TRUE(store_.Enqueue(s));
  ASSERT_EQ(waiting.wait_for(kGenerous), std::future_status::ready);
  auto got = waiting.get();
  ASSERT_TRUE(got && *got) << (got ? "nothing" : got.error().message());
  EXPECT_EQ((*got)->stringMember("id"), "late");
  EXPECT_TRUE(exists(kWorking, "late"));
}

TEST_F(Wait, EndsOnCancelStopFileOrServerStop) {
  struct Case {
    std::string name;
    std::function<void(const base::CancelToken&, const std::string&)> end;
    base::Cond want;
  } cases[] = {
      {"cancel", [](const base::CancelToken& t, const std::string&) { t.cancel(); },
       base::Cond::cancelled},
      {"stop file", [](const base::CancelToken&, const std::string& stop) { spit(stop, ""); },
       base::Cond::stopped},
  };
  for (const auto& c : cases) {
    HeartbeatKeeper server(store_);
    base::CancelToken token;
    const std::string stop = project_ / ("stop-" + c.name);
    auto waiting = startNext(store_, token, true, stop);
    // No result after 300 ms shows that Next is blocked before the ending event is triggered.
    EXPECT_EQ(waiting.wait_for(milliseconds(300)), std::future_status::timeout) << c.name;
    c.end(token, stop);
    ASSERT_EQ(waiting.wait_for(kGenerous), std::future_status::ready) << c.name;
    auto got = waiting.get();
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().is(c.want)) << c.name << ": " << got.error().message();
  }
}

TEST_F(Wait, AServerThatStopsEndsTheWait) {
  base::CancelToken token;
  std::future<Outcome> waiting;
  {
    HeartbeatKeeper server(store_);
    waiting = startNext(store_, token, true);
    EXPECT_EQ(waiting.wait_for(milliseconds(300)), std::future_status::timeout);
  }
  // With the keeper gone and its state file removed, a blocked Next must notice and fail with the
  // unhealthy-heartbeat message.
  RemoveServerState(store_);
  ASSERT_EQ(waiting.wait_for(kGenerous), std::future_status::ready);
  auto got = waiting.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with(
      "Markwright heartbeat unhealthy; verify or restart the server: "))
      << got.error().message();
}

}  // namespace
}  // namespace markwright::session
