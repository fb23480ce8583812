/*
 * Writes and reshapes JSON text in the program's fixed forms. appendValue walks a parsed
 * boost::json value and writes it compactly, handing strings to appendString and every number to
 * appendNumber. compact and indent instead rewrite existing text byte by byte, tracking only
 * whether the scan is inside a string, so they need valid input. indent adds white space but never
 * removes any, so it expects text from compact or appendValue, while parse builds the values that
 * are read from files and messages.
 */
#include "base/json_form.hpp"

#include <algorithm>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/stream_parser.hpp>
#include <charconv>
#include <cmath>
#include <vector>

#include "base/quote.hpp"

namespace markwright::base::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xf];
  out += kHex[(code >> 8) & 0xf];
  out += kHex[(code >> 4) & 0xf];
  out += kHex[code & 0xf];
}

// Only the four JSON white space characters; compact drops them between tokens.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8.
bool isLineSeparatorAt(std::string_view s, std::size_t i) {
  // Masking the last byte with 0xfe matches both 0xa8 and 0xa9, and the bound check keeps i + 2
  // inside s.
  return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xe2 &&
         static_cast<unsigned char>(s[i + 1]) == 0x80 &&
         (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8;
}

void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

}  // namespace

// ASCII bytes are handled one at a time, while bytes from 0x80 are decoded as UTF-8 so that a
// whole multi-byte character is copied, escaped or replaced together.
void appendString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          appendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            appendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const Rune r = decodeRune(text.substr(i));
    if (!r.valid) {
      out += "\\ufffd";
    } else if (r.value == 0x2028 || r.value == 0x2029) {
      appendUnicodeEscape(out, static_cast<unsigned>(r.value));
    } else {
      out.append(text.substr(i, r.size));
    }
    i += r.size;
  }
  out += '"';
}

void appendNumber(std::string& out, double value) {
  // The shortest digits that read back as the same double, then laid out in
  // fixed or exponent notation.
  char buf[64];
  // With no precision given, scientific to_chars yields the shortest digits that read back as the
  // same double: 10.5 gives "1.05e+01".
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  const double magnitude = std::fabs(value);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    // A two-digit negative exponent loses its leading zero: 1e-07 becomes 1e-7.
    const std::size_t n = text.size();
    // 1e-7 arrives as "1e-07" and loses the zero; "1e-10" has '1' in the checked position and
    // keeps both digits.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      out.append(text.substr(0, n - 2));
      out += text[n - 1];
    } else {
      out.append(text);
    }
    return;
  }
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits;
  for (const char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // A '+' sign is skipped, but a '-' is left for from_chars, which reads it as a negative
  // exponent.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  exponent);
  // The decimal point sits after `point` digits.
  const int point = exponent + 1;
  const int n = static_cast<int>(digits.size());
  // 10.5 gives digits "105" and point 2, so "10.5"; 100 gives "1e+02", digits "1" and point 3,
  // padded to "100"; 0.001 gives point -2, so "0." then "00" then "1".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
}

// int64 and uint64 are converted to double, so integers beyond 2^53 are written rounded.
Status appendValue(std::string& out, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      out += "null";
      return {};
    case boost::json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      return {};
    case boost::json::kind::int64:
      appendNumber(out, static_cast<double>(value.get_int64()));
      return {};
    case boost::json::kind::uint64:
      appendNumber(out, static_cast<double>(value.get_uint64()));
      return {};
    case boost::json::kind::double_: {
      const double d = value.get_double();
      // Non-finite doubles end the walk with an error, and text already appended stays in out.
      if (std::isnan(d)) return fail("json: unsupported value: NaN");
      if (std::isinf(d))
        return fail(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
      appendNumber(out, d);
      return {};
    }
    case boost::json::kind::string:
      appendString(out, value.get_string());
      return {};
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) out += ',';
        first = false;
        // An error from a nested element returns at once, leaving the partial text in out.
        if (auto s = appendValue(out, element); !s) return s;
      }
      out += ']';
      return {};
    }
    case boost::json::kind::object: {
      const auto& object = value.get_object();
      // Sorting pointers orders the members without copying keys or values.
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(object.size());
      for (const auto& member : object) members.push_back(&member);
      // std::string_view compares bytes as unsigned char: byte order.
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
        return std::string_view(a->key()) < std::string_view(b->key());
      });
      out += '{';
      bool first = true;
      for (const auto* member : members) {
        if (!first) out += ',';
        first = false;
        appendString(out, member->key());
        out += ':';
        if (auto s = appendValue(out, member->value()); !s) return s;
      }
      out += '}';
      return {};
    }
  }
  return {};
}

// Outside strings only white space is removed; inside strings bytes are copied except the
// characters that must be escaped.
std::string compact(std::string_view valid) {
  std::string out;
  out.reserve(valid.size());
  bool inString = false;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const char c = valid[i];
    if (!inString) {
      if (isSpace(c)) continue;
      if (c == '"') inString = true;
      out += c;
      continue;
    }
    switch (c) {
      case '\\':
        out += c;
        if (i + 1 < valid.size()) out += valid[++i];
        break;
      case '"':
        inString = false;
        out += c;
        break;
      case '<':
      case '>':
      case '&':
        appendUnicodeEscape(out, static_cast<unsigned char>(c));
        break;
      default:
        // A raw U+2028 or U+2029 becomes an escape, and i += 2 skips its two continuation bytes.
        if (isLineSeparatorAt(valid, i)) {
          appendUnicodeEscape(out,
                              static_cast<unsigned char>(valid[i + 2]) == 0xa8 ? 0x2028 : 0x2029);
          i += 2;
        } else {
          out += c;
        }
    }
  }
  return out;
}

// For {"a":[]} the output is "{", a newline with two spaces, "a": [], a newline, "}" and a final
// line feed.
std::string indent(std::string_view compactText) {
  std::string out;
  out.reserve(compactText.size() + compactText.size() / 4 + 1);
  int depth = 0;
  bool inString = false;
  bool needIndent = false;  // an array or object was opened; indent before its first element
  for (std::size_t i = 0; i < compactText.size(); ++i) {
    const char c = compactText[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < compactText.size()) {
        out += compactText[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    // The newline after an opener waits until a non-closing character shows that the container is
    // not empty.
    if (needIndent && c != ']' && c != '}') {
      needIndent = false;
      // depth grows only here, once for each non-empty container, and shrinks at that container's
      // closer.
      newline(out, ++depth);
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        needIndent = true;
        break;
      case ',':
        out += c;
        newline(out, depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (needIndent) {
          needIndent = false;  // empty: stays {} or []
        } else {
          newline(out, --depth);
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  out += '\n';
  return out;
}

Result<boost::json::value> parse(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = 10000;
  options.allow_invalid_utf8 = true;
  // One arena per value: a parsed file is a few thousand small nodes that
  // are built once and freed together.
  boost::json::stream_parser parser({}, options);
  // The parser allocates from a shared monotonic resource, which the released value keeps alive.
  parser.reset(boost::json::make_shared_resource<boost::json::monotonic_resource>());
  boost::json::error_code ec;
  // used counts the bytes consumed, and it is reported as the offset of any error.
  const std::size_t used = parser.write_some(text.data(), text.size(), ec);
  if (ec) {
    return fail(ec.message() + " at offset " + std::to_string(used));
  }
  // A value that ends exactly at the end of the input, such as a bare number, is only complete
  // after finish.
  if (!parser.done()) {
    parser.finish(ec);
    if (ec) return fail("unexpected end of JSON input");
  }
  // Bytes left unconsumed after a complete value are rejected, and the first of them is quoted.
  if (used < text.size()) {
    return fail("invalid character " + quote(text.substr(used, 1)) +
                " after top-level value at offset " + std::to_string(used));
  }
  return parser.release();
}

}  // namespace markwright::base::json
