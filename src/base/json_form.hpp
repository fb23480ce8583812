// The exact JSON text this program writes.
//
// Two forms exist. The compact form has no blanks between tokens; it is used
// for the task tool's output lines and for events sent to pages. The stored
// form (every file the task store writes) is the compact form indented by two
// spaces per level with "key": value and a final line feed.
//
// In both forms strings escape '"' and '\\', use \b \f \n \r \t for those
// controls and \u00XX for the other controls, write '<', '>' and '&' as
// \u003c, \u003e and \u0026 and U+2028 and U+2029 as \u2028 and \u2029, and
// replace invalid UTF-8 bytes with \ufffd. Numbers of generic values are
// written as double-precision floats in their shortest round-trip form:
// 10.5 stays 10.5, whole numbers carry no fraction, and exponent notation is
// used below 1e-6 and from 1e21 on (1e-7, 1e+21).
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace markwright::base::json {

// Appends text as a JSON string, quotes included.
void appendString(std::string& out, std::string_view text);

// Appends a finite double as described above.
void appendNumber(std::string& out, double value);

// Appends a generic value compactly: object members in ascending byte order of
// their names (a later duplicate name wins), every number as a double. Fails
// with "json: unsupported value: +Inf" (or -Inf, NaN) for a non-finite number.
Status appendValue(std::string& out, const boost::json::value& value);

// Valid JSON text in compact form, keeping every token as written (numbers
// and existing escapes are not rewritten) except that the characters above
// that must be escaped are. The input must be valid JSON.
std::string compact(std::string_view valid);

// The stored form of compact JSON text: two-space indentation, empty arrays
// and objects kept as [] and {}, a line feed at the end.
std::string indent(std::string_view compactText);

// Parses JSON the way every file and message is read here: nesting up to
// 10000 levels, invalid UTF-8 inside strings accepted, nothing after the value
// but white space. The error text describes the fault and its byte offset.
// The value's nodes live in one arena that is freed with the value: cheap to
// build and read, but memory freed inside it is reused only by that value.
Result<boost::json::value> parse(std::string_view text);

}  // namespace markwright::base::json
