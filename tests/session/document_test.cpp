#include "session/document.hpp"

#include <gtest/gtest.h>

namespace markwright::session {
namespace {

TEST(TaskDocument, KeepsUnknownMembersAsWrittenInNameOrder) {
  auto doc = TaskDocument::parse(R"({
    "status": "pending",
    "reviewer": { "name" : "Ann <ann@x>", "score": 1.50, "e": "\u0041" },
    "Zed": [ 1e2, true ],
    "id": "t1"
  })");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->compactText(),
            R"({"Zed":[1e2,true],"id":"t1",)"
            R"("reviewer":{"name":"Ann \u003cann@x\u003e","score":1.50,"e":"\u0041"},)"
            R"("status":"pending"})");

  doc->setString("status", "working");
  doc->setStrings("changedFiles", {"a & b.ts", "c.ts"});
  // The empty third field is left out of agentStatus instead of being written as "".
  doc->setStatus("agentStatus", TaskStatus{"t1", "working", "", "now"});
  EXPECT_EQ(
      doc->compactText(),
      R"({"Zed":[1e2,true],"agentStatus":{"taskId":"t1","status":"working","updatedAt":"now"},)"
      R"("changedFiles":["a \u0026 b.ts","c.ts"],"id":"t1",)"
      R"("reviewer":{"name":"Ann \u003cann@x\u003e","score":1.50,"e":"\u0041"},)"
      R"("status":"working"})");
  EXPECT_EQ(doc->stringMember("status"), "working");
  EXPECT_EQ(doc->stringMember("Zed"), "");
  EXPECT_EQ(doc->stringMember("missing"), "");
}

TEST(TaskDocument, StoredFormIsIndented) {
  auto doc = TaskDocument::parse(R"({"b":{"x":[]},"a":"<"})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->storedText(),
            "{\n"
            "  \"a\": \"\\u003c\",\n"
            "  \"b\": {\n"
            "    \"x\": []\n"
            "  }\n"
            "}\n");
}

TEST(TaskDocument, EscapedAndDuplicateNames) {
  auto doc = TaskDocument::parse(R"({"a":1,"\u0061":2,"b\"c":3,"d":"x\"y"})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->compactText(), R"({"a":2,"b\"c":3,"d":"x\"y"})");
  EXPECT_EQ(doc->stringMember("d"), "x\"y");
}

TEST(TaskDocument, TopLevelMustBeAnObject) {
  struct Case {
    std::string in, error;
  } cases[] = {
      {"[1,2]", "expected a JSON object, found an array"},
      {"42", "expected a JSON object, found a number"},
      {"\"x\"", "expected a JSON object, found a string"},
      {"null", "expected a JSON object, found null"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto doc = TaskDocument::parse(c.in);
    ASSERT_FALSE(doc) << c.in;
    EXPECT_EQ(doc.error().message(), c.error) << c.in;
  }
}

}  // namespace
}  // namespace markwright::session
