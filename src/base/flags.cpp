/*
 * Parses command-line options in the manner of Go's flag package and also provides Go-style
 * integer and boolean parsing. Each registration stores the default into the caller's variable and
 * appends a Flag whose setter closure writes parsed text into that variable. parse walks the
 * arguments in order, stops at the first one that is not an option, and keeps the rest as
 * positional arguments. Each option error goes through failf, which prints the message and the
 * usage text and returns Cond::parse; an undefined -help or -h prints usage and returns Cond::help
 * instead. printDefaults lists the flags sorted by name with their type word, help text and
 * non-empty default.
 */
#include "base/flags.hpp"

#include <algorithm>
#include <limits>

#include "base/quote.hpp"

namespace markwright::base {

namespace {

// Setting bit 0x20 turns ASCII capitals into lower case; digits are unchanged because that bit is
// already set in them.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores must sit between digits, or between a base prefix and a digit.
bool underscoresOk(std::string_view s) {
  // saw is the class of the previous character: '^' start, '0' digit or base prefix, '_'
  // underscore, '!' anything else.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so "0x_ff" passes while "_1", "1__0" and "1_" fail.
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

Result<std::int64_t> parseGoInt(std::string_view text) {
  const Error syntax("parse error");
  const Error range("value out of range");
  std::string_view s = text;
  if (s.empty()) return std::unexpected(syntax);
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return std::unexpected(syntax);
  }
  unsigned base = 10;
  // A lone leading zero means octal, as in Go: "0755" is 493 and "0" is still 0 because nothing
  // follows it.
  if (s[0] == '0') {
    // Requiring three characters sends "0x" to the octal branch, where the 'x' then fails as a
    // digit.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  // A negative value may reach 2^63 in magnitude, so "-9223372036854775808" fits while the same
  // digits without the sign overflow.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t value = 0;
  bool underscores = false;
  bool overflow = false;
  for (const char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return std::unexpected(syntax);
    }
    // A letter beyond the base, such as '8' in octal or 'g' in hex, is a syntax error.
    if (d >= base) return std::unexpected(syntax);
    // After an overflow the scan continues, so a later bad character is still reported as a syntax
    // error rather than a range error.
    if (overflow) continue;
    // Keeps value*base+d within limit: with base 10, value 922337203685477580 accepts d=7
    // (reaching 2^63-1) and marks d=8 as an overflow.
    if (value > (limit - d) / base) {
      overflow = true;
    } else {
      value = value * base + d;
    }
  }
  // Underscore placement is checked on the whole text, sign and prefix included, only after every
  // digit was valid.
  if (underscores && !underscoresOk(text)) return std::unexpected(syntax);
  if (overflow) return std::unexpected(range);
  // The subtraction wraps in unsigned arithmetic, so a magnitude of 2^63 becomes the smallest
  // int64.
  return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

Result<bool> parseGoBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  // Matching is exact; "yes" or "TrUe" are rejected.
  if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) return false;
  return std::unexpected(Error("parse error"));
}

void FlagSet::stringFlag(std::string name, std::string* target, std::string defaultValue,
                         std::string help) {
  *target = defaultValue;
  // An empty default is left out of the help text and any other is shown quoted.
  flags_.push_back({std::move(name), Kind::text, std::move(help),
                    defaultValue.empty() ? std::string() : quote(defaultValue),
                    [target](std::string_view v) -> Status {
                      *target = std::string(v);
                      return {};
                    }});
}

void FlagSet::intFlag(std::string name, std::int64_t* target, std::int64_t defaultValue,
                      std::string help) {
  *target = defaultValue;
  // A default of 0 is not shown in the help text.
  flags_.push_back({std::move(name), Kind::integer, std::move(help),
                    defaultValue == 0 ? std::string() : std::to_string(defaultValue),
                    [target](std::string_view v) -> Status {
                      auto parsed = parseGoInt(v);
                      if (!parsed) return std::unexpected(parsed.error());
                      *target = *parsed;
                      return {};
                    }});
}

void FlagSet::boolFlag(std::string name, bool* target, bool defaultValue, std::string help) {
  *target = defaultValue;
  // Boolean defaults are never shown in the help text.
  flags_.push_back({std::move(name), Kind::flag, std::move(help), std::string(),
                    [target](std::string_view v) -> Status {
                      auto parsed = parseGoBool(v);
                      if (!parsed) return std::unexpected(parsed.error());
                      *target = *parsed;
                      return {};
                    }});
}

void FlagSet::funcFlag(std::string name, std::function<Status(std::string_view)> set,
                       std::string help) {
  flags_.push_back({std::move(name), Kind::func, std::move(help), std::string(), std::move(set)});
}

// Linear search; with duplicate names the first registered flag wins.
FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

void FlagSet::usage() {
  // A caller-supplied usage function replaces the default "Usage:" block.
  if (usage_) {
    usage_();
  } else {
    *output_ << "Usage:\n";
    printDefaults(*output_);
  }
}

// The message is printed first, then the usage text, and the same text becomes the returned
// error's message.
Status FlagSet::failf(std::string line) {
  *output_ << line << '\n';
  usage();
  return std::unexpected(Error(std::move(line), Cond::parse));
}

Status FlagSet::parse(const std::vector<std::string>& args) {
  positional_.clear();
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" or any argument without a leading dash ends the options and starts the positional
    // list.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    // Rejects "---x", "-=x" and "--=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failf("bad flag syntax: " + s);
    }
    ++i;
    bool hasValue = false;
    std::string value;
    // "-n=5" carries its value inline; "-n=" gives an empty value that still counts as given.
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    Flag* flag = find(name);
    if (flag == nullptr) {
      // help and h are only special when no flag with that name was registered.
      if (name == "help" || name == "h") {
        usage();
        return std::unexpected(Error("flag: help requested", Cond::help));
      }
      return failf("flag provided but not defined: -" + name);
    }
    if (flag->kind == Kind::flag) {
      // A bare boolean means true and never takes the next argument: in "-v false" the word
      // "false" becomes the first positional argument.
      if (!hasValue) value = "true";
      if (auto st = flag->set(value); !st) {
        return failf("invalid boolean value " + quote(value) + " for -" + name + ": " +
                     st.error().message());
      }
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) return failf("flag needs an argument: -" + name);
      // The next argument is taken as the value even when it starts with a dash.
      value = args[i++];
    }
    if (auto st = flag->set(value); !st) {
      return failf("invalid value " + quote(value) + " for flag -" + name + ": " +
                   st.error().message());
    }
  }
  // The arguments left over after the first non-option (or after a "--") become the positional
  // list.
  positional_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

void FlagSet::printDefaults(std::ostream& out) const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    switch (f->kind) {
      case Kind::text: line += " string"; break;
      case Kind::integer: line += " int"; break;
      case Kind::func: line += " value"; break;
      case Kind::flag: break;
    }
    // Single-letter options without a type name share the first line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f->help;
    if (!f->defaultText.empty()) line += " (default " + f->defaultText + ")";
    out << line << '\n';
  }
}

}  // namespace markwright::base
