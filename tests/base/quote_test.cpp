/*
 * Tests quote, which wraps text in double quotes with backslash escapes, and decodeRune, a UTF-8
 * decoder that reports a code point and whether it is valid.
 */
#include "base/quote.hpp"

#include <gtest/gtest.h>

namespace markwright::base {
namespace {

TEST(Quote, EscapesLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a \"b\" \\c", R"("a \"b\" \\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x01\x1f\x7f", 3), R"("\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x80\xa6", "\"caf\xc3\xa9 \xe2\x80\xa6\""},  // printable non-ASCII kept
      {"\xff", R"("\xff")"},                                         // invalid byte
      {"\xc2\x85", R"("\u0085")"},                                   // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                                   // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},                               // line separator
      {"\xe2\x80\x8b", R"("\u200b")"},                               // zero-width space
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},                       // language tag
      {"C:\\dir", R"("C:\\dir")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Quote, DecodeRuneRejectsOverlongAndSurrogates) {
  for (std::string bad : {"\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"}) {
    // Each malformed sequence must report invalid rather than yield a code point.
    EXPECT_FALSE(decodeRune(bad).valid) << bad;
  }
  // A valid four-byte sequence decodes to its code point.
  EXPECT_EQ(decodeRune("\xf0\x9f\x98\x80").value, U'\U0001F600');
}

}  // namespace
}  // namespace markwright::base
