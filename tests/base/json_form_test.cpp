/*
 * Tests the JSON text helpers: string and number encoding, writing parsed values in a canonical
 * form, compacting and indenting raw text, and strict parsing. Generic output sorts object members
 * by key byte order, keeps the last of duplicate keys and writes every number through the double
 * encoder. compact() instead keeps numbers and escapes as written, while still escaping the
 * HTML-sensitive characters and the line and paragraph separators.
 */
#include "base/json_form.hpp"

#include <gtest/gtest.h>

namespace markwright::base::json {
namespace {

// appendString appends to out, so the result is just the quoted form of text.
std::string str(std::string_view text) {
  std::string out;
  appendString(out, text);
  return out;
}

// Parses and then re-encodes, giving the canonical form of the input.
std::string value(std::string_view text) {
  auto parsed = parse(text);
  EXPECT_TRUE(parsed) << text;
  std::string out;
  EXPECT_TRUE(appendValue(out, *parsed)) << text;
  return out;
}

TEST(JsonForm, StringEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<b>&amp;", R"("\u003cb\u003e\u0026amp;")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"caf\u00e9 \U0001F600", "\"caf\u00e9 \U0001F600\""},
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
      {"/slash'", R"("/slash'")"},
  };
  for (const auto& c : cases) EXPECT_EQ(str(c.in), c.want) << c.in;
}

// Plain notation is used from 1e-6 up to below 1e21, and exponent form outside that range. For
// example, 1e20 prints all 21 digits while 1e21 prints 1e+21. 12345678901234567890.0 prints
// 12345678901234567000 because the digits beyond the seventeenth are not written.
TEST(JsonForm, NumbersAsFloat64) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {10.5, "10.5"},
      {1, "1"},
      {-3, "-3"},
      {0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789012345678901234.0, "1.2345678901234569e+23"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {12345678901234567890.0, "12345678901234567000"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendNumber(out, c.in);
    EXPECT_EQ(out, c.want) << c.want;
  }
}

TEST(JsonForm, GenericValuesSortMembersAndNormaliseNumbers) {
  EXPECT_EQ(value(R"({"b":1,"a":{"z":[1.0,2e2,-0.5],"y":null},"B":true,"\u00e9":"<"})"),
            R"({"B":true,"a":{"y":null,"z":[1,200,-0.5]},"b":1,"é":"\u003c"})");
  // With duplicate keys, the last value wins.
  EXPECT_EQ(value(R"({"a":1,"a":2})"), R"({"a":2})");
  // This integer is held as a double, so it prints with that precision: 18446744073709551615
  // becomes 18446744073709552000.
  EXPECT_EQ(value("18446744073709551615"), "18446744073709552000");
  EXPECT_EQ(value(R"("\u0041\/")"), R"("A/")");

  std::string out;
  // JSON cannot represent infinity, so appendValue returns an error instead of writing anything.
  auto inf = appendValue(out, boost::json::value(1.0 / 0.0));
  ASSERT_FALSE(inf);
  EXPECT_EQ(inf.error().message(), "json: unsupported value: +Inf");
}

TEST(JsonForm, CompactKeepsTokensAsWritten) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" { \"a\" : [ 1.0 , 2e2 ] ,\n\t\"b\":\"x y\" } ", R"({"a":[1.0,2e2],"b":"x y"})"},
      {R"("\u0041 \" \\ <&>")", R"("\u0041 \" \\ \u003c\u0026\u003e")"},
      {"\"\u2028\"", R"("\u2028")"},
      {"\"\u2029\u00e9\"", "\"\\u2029\u00e9\""},
      {"\"bad\xff\"", "\"bad\xff\""},
      {"[ ]", "[]"},
  };
  // Whitespace outside strings is removed, and raw U+2028 and U+2029 are escaped. Unlike
  // appendString, compact keeps invalid bytes in strings unchanged.
  for (const auto& c : cases) EXPECT_EQ(compact(c.in), c.want) << c.in;
}

TEST(JsonForm, IndentTwoSpacesAndFinalNewline) {
  // Brackets, commas and escaped quotes inside strings are not treated as structure; empty objects
  // and arrays stay on one line.
  EXPECT_EQ(indent(R"({"a":[1,{"b":"x,y:{"}],"c":{},"d":[],"e":"q\"]"})"),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": \"x,y:{\"\n"
            "    }\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": [],\n"
            "  \"e\": \"q\\\"]\"\n"
            "}\n");
  EXPECT_EQ(indent("null"), "null\n");
  EXPECT_EQ(indent("[[]]"), "[\n  []\n]\n");
}

TEST(JsonForm, ParseRejectsWhatIsNotOneValue) {
  struct Case {
    std::string in;
    bool ok;
  } cases[] = {
      {"{}", true},
      {" {\"a\":1}\n ", true},
      {"{\"a\":1} x", false},
      {"{\"a\":1}{}", false},
      {"", false},
      {"   ", false},
      {"[1,2", false},
      {"{\"a\":tru}", false},
      {"\"bad\xff\"", true},
      {std::string(5000, '[') + std::string(5000, ']'), true},
  };
  // parse accepts exactly one value with optional surrounding whitespace. Trailing text or a
  // second value fails. Invalid UTF-8 inside a string is accepted, and so is nesting 5000 levels
  // deep.
  for (const auto& c : cases) {
    auto parsed = parse(c.in);
    EXPECT_EQ(parsed.has_value(), c.ok)
        << c.in.substr(0, 40) << (parsed ? "" : " -> " + parsed.error().message());
  }
}

}  // namespace
}  // namespace markwright::base::json
