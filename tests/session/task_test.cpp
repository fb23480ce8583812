/*
 * Unit tests for the task record helpers: the task ID rule, random ID generation, the compact
 * output of encodeTask, and the type checks in decodeTask.
 */
#include "session/task.hpp"

#include <gtest/gtest.h>

#include "base/json_form.hpp"

namespace markwright::session {
namespace {

TEST(Task, IdPattern) {
  // IDs are 1 to 100 ASCII letters, digits, hyphens and underscores; dots, slashes, spaces,
  // non-ASCII bytes and an embedded NUL are refused. The NUL case passes an explicit length so the
  // byte is kept.
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"abc", true},
      {"A-z_09", true},
      {"550e8400-e29b-41d4-a716-446655440000", true},
      {std::string(100, 'a'), true},
      {std::string(101, 'a'), false},
      {"", false},
      {"a.b", false},
      {"../x", false},
      {"a/b", false},
      {"a b", false},
      {"caf\u00e9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isTaskID(c.id), c.ok) << c.id;
}

TEST(Task, NewIdIsTwentyFourHexDigits) {
  // Fresh IDs are 24 lowercase hex digits that pass isTaskID themselves, and two calls must
  // differ.
  const std::string a = newID(), b = newID();
  for (const std::string& id : {a, b}) {
    EXPECT_EQ(id.size(), 24u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_TRUE(isTaskID(id));
  }
  EXPECT_NE(a, b);
}

// Members follow a fixed record order rather than a sorted one. Unset optional fields are left
// out, but a selections value set to null is still written.
TEST(Task, EncodesMembersInRecordOrderLeavingEmptyOnesOut) {
  Task task;
  task.id = "t1";
  task.type = "single";
  task.status = "pending";
  task.createdAt = "2025-03-04T05:06:07Z";
  task.projectRoot = "/p";
  task.prompt = "make <b> & </b> red";
  task.pageUrl = "http://x/";
  task.selections = boost::json::array{nullptr};
  EXPECT_EQ(*encodeTask(task),
            R"({"version":1,"id":"t1","type":"single","status":"pending",)"
            R"("createdAt":"2025-03-04T05:06:07Z","projectRoot":"/p",)"
            R"("prompt":"make \u003cb\u003e \u0026 \u003c/b\u003e red","pageUrl":"http://x/",)"
            R"("selections":[null]})");

  task.selections = nullptr;
  task.viewport = *base::json::parse(R"({"width":1280,"height":720.5,"dpr":2})");
  task.changedFiles = std::vector<std::string>{"src/a.ts"};
  // The empty message is left out of agentStatus, while nested objects such as viewport are
  // written with their keys sorted.
  task.agentStatus = TaskStatus{"t1", "working", "", "2025-03-04T05:06:08Z"};
  task.result = "done";
  EXPECT_EQ(
      *encodeTask(task),
      R"({"version":1,"id":"t1","type":"single","status":"pending",)"
      R"("createdAt":"2025-03-04T05:06:07Z","projectRoot":"/p",)"
      R"("prompt":"make \u003cb\u003e \u0026 \u003c/b\u003e red","pageUrl":"http://x/",)"
      R"("viewport":{"dpr":2,"height":720.5,"width":1280},"selections":null,)"
      R"("result":"done","changedFiles":["src/a.ts"],)"
      R"("agentStatus":{"taskId":"t1","status":"working","updatedAt":"2025-03-04T05:06:08Z"}})");
}

// version must be an integer or null: a string, a fraction, 1.0 and an oversized integer are
// refused. Unknown members and a differently cased ID key are ignored. A number that overflows a
// double inside selections is refused, and changedFiles may mix nulls with strings but may not
// hold numbers.
TEST(Task, DecodeRefusesMembersOfTheWrongType) {
  struct Case {
    std::string json;
    bool ok;
  } cases[] = {
      {R"({"id":"a","version":1})", true},
      {R"({"id":"a","version":null,"prompt":null,"changedFiles":null,"agentStatus":null})", true},
      {R"({"id":"a","unknown":{"deep":[1,2]},"ID":"b"})", true},
      {R"({"id":"a","changedFiles":["x",null]})", true},
      {R"({"id":"a","version":"1"})", false},
      {R"({"id":"a","version":1.5})", false},
      {R"({"id":"a","version":1.0})", false},
      {R"({"id":"a","version":18446744073709551615})", false},
      {R"({"id":5})", false},
      {R"({"id":"a","selections":{}})", false},
      {R"({"id":"a","selections":[1e999]})", false},
      {R"({"id":"a","changedFiles":[1]})", false},
      {R"({"id":"a","agentStatus":"working"})", false},
      {R"({"id":"a","agentStatus":{"status":3}})", false},
      {R"([{"id":"a"}])", false},
  };
  for (const auto& c : cases) {
    auto value = base::json::parse(c.json);
    ASSERT_TRUE(value) << c.json;
    auto task = decodeTask(std::move(*value));
    EXPECT_EQ(task.has_value(), c.ok) << c.json;
  }
  auto task = decodeTask(*base::json::parse(
      R"({"id":"a","changedFiles":[],"agentStatus":{"taskId":"a","status":"working","message":"m","updatedAt":"u"}})"));
  ASSERT_TRUE(task);
  EXPECT_EQ(task->id, "a");
  ASSERT_TRUE(task->changedFiles);
  EXPECT_TRUE(task->changedFiles->empty());
  EXPECT_EQ(task->agentStatus->message, "m");
  // An absent changedFiles decodes to an empty optional, while [] gives a list that is present but
  // empty.
  EXPECT_FALSE(decodeTask(*base::json::parse(R"({"id":"a"})"))->changedFiles);
}

}  // namespace
}  // namespace markwright::session
