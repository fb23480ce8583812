/*
 * Tests the server.json heartbeat. WriteServerState writes an indented record in a fixed member
 * order and leaves no temporary file, and RemoveServerState is quiet when the file is already
 * gone. checkHeartbeat decides freshness against a given time and reports missing, stale and
 * malformed records with specific messages.
 */
#include "session/heartbeat.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace markwright::session {
namespace {

using namespace std::chrono;
using Heartbeat = StoreTest;

TEST_F(Heartbeat, WritesTheRecordInOrder) {
  ASSERT_TRUE(WriteServerState(store_, 4242, "http://localhost:3100", "2025-01-01T00:00:00Z",
                               "2025-01-01T00:00:01.5Z"));
  // Members are in the order pid, url, startedAt, updatedAt rather than sorted by name.
  EXPECT_EQ(slurp(serverStatePath(store_)),
            "{\n"
            "  \"pid\": 4242,\n"
            "  \"url\": \"http://localhost:3100\",\n"
            "  \"startedAt\": \"2025-01-01T00:00:00Z\",\n"
            "  \"updatedAt\": \"2025-01-01T00:00:01.5Z\"\n"
            "}\n");
  EXPECT_EQ(serverStatePath(store_), store_.root() + "/server.json");
  EXPECT_FALSE(anyTemporary());
  RemoveServerState(store_);
  EXPECT_FALSE(std::filesystem::exists(serverStatePath(store_)));
  RemoveServerState(store_);  // a second removal is quiet
}

// The cases set a window of four seconds each way: exactly 4 s ahead or behind is healthy, and 1
// ns past 4 s ahead or 5 s behind is stale. Offsets are compared as instants, so "+02:00" two
// hours later on the clock is only 2 s ahead. A pid that is not positive and a url that is empty
// or missing also count as stale.
TEST_F(Heartbeat, FreshnessRule) {
  const base::Timestamp now = *base::parseTimestamp("2025-06-01T12:00:00Z");
  const std::string stale = "missing server identity or stale updatedAt in server.json";
  struct Case {
    std::string body;
    std::string error;  // empty: healthy
  } cases[] = {
      {R"({"pid":1,"url":"u","updatedAt":"2025-06-01T12:00:00Z"})", ""},
      {R"({"pid":1,"url":"u","updatedAt":"2025-06-01T12:00:03Z"})", ""},
      {R"({"pid":1,"url":"u","updatedAt":"2025-06-01T12:00:04Z"})", ""},
      {R"({"pid":1,"url":"u","updatedAt":"2025-06-01T11:59:56Z"})", ""},
      {R"({"pid":1,"url":"u","updatedAt":"2025-06-01T14:00:02+02:00"})", ""},
      {R"({"pid":1,"url":"u","updatedAt":"2025-06-01T12:00:04.000000001Z"})", stale},
      {R"({"pid":1,"url":"u","updatedAt":"2025-06-01T12:00:05Z"})", stale},
      {R"({"pid":1,"url":"u","updatedAt":"2025-06-01T11:59:55Z"})", stale},
      {R"({"pid":0,"url":"u","updatedAt":"2025-06-01T12:00:00Z"})", stale},
      {R"({"pid":-5,"url":"u","updatedAt":"2025-06-01T12:00:00Z"})", stale},
      {R"({"pid":1,"url":"","updatedAt":"2025-06-01T12:00:00Z"})", stale},
      {R"({"pid":1,"updatedAt":"2025-06-01T12:00:00Z"})", stale},
      {R"({"pid":1,"url":"u","updatedAt":"yesterday"})",
       R"(parsing time "yesterday" as RFC 3339: bad layout)"},
      {R"({"pid":"1","url":"u","updatedAt":"2025-06-01T12:00:00Z"})",
       R"(server.json: "pid" is not an integer)"},
      {"{garbage", "syntax error at offset 1"},
  };
  for (const auto& c : cases) {
    spit(serverStatePath(store_), c.body);
    auto health = checkHeartbeat(store_, now);
    if (c.error.empty()) {
      EXPECT_TRUE(health) << c.body << ": " << health.error().message();
    } else {
      ASSERT_FALSE(health) << c.body;
      EXPECT_EQ(health.error().message(), c.error) << c.body;
    }
  }
}

// With no file the error carries the not_found condition and names the full path. Once healthy()
// has written a fresh record, the same call succeeds.
TEST_F(Heartbeat, MissingFileIsNotFound) {
  auto health = checkHeartbeat(store_);
  ASSERT_FALSE(health);
  EXPECT_TRUE(health.error().is(base::Cond::not_found));
  EXPECT_EQ(health.error().message(),
            "open " + serverStatePath(store_) + ": no such file or directory");
  healthy();
  EXPECT_TRUE(checkHeartbeat(store_));
}

}  // namespace
}  // namespace markwright::session
