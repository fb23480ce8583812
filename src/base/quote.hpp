// Quoting of texts for messages and log lines.
#pragma once

#include <string>
#include <string_view>

namespace markwright::base {

// The text in double quotes with backslash escapes: \" and \\; \a \b \f \n
// \r \t \v; other control characters and invalid UTF-8 bytes as \xNN; other
// unprintable characters as \uNNNN or \UNNNNNNNN; printable characters,
// non-ASCII ones included, as they are.
std::string quote(std::string_view text);

// Whether a Unicode code point is printable: letters, marks, numbers,
// punctuation, symbols and the ASCII space (no other spaces, no controls,
// no format characters, no surrogates, nothing unassigned).
bool isPrintable(char32_t c);

// Whether a code point is Unicode white space (tab, line feed, vertical tab,
// form feed, carriage return, space, U+0085, U+00A0, U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool isSpace(char32_t c);

// Decodes one UTF-8 sequence at the start of text. Returns the code point
// and its length in bytes; an invalid sequence yields {0xFFFD, 1}.
struct Rune {
  char32_t value;
  std::size_t size;
  bool valid;
};
Rune decodeRune(std::string_view text);

// Appends the UTF-8 encoding of c.
void appendUtf8(std::string& out, char32_t c);

}  // namespace markwright::base
