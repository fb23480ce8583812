/*
 * Tests FlagSet, a command-line parser that binds named flags to variables, and parseGoInt, the
 * integer reader used for numeric flags. A Fixture registers string, integer, boolean and callback
 * flags and captures everything the parser prints in a string stream. This lets each test check
 * both the bound values and the exact diagnostic text. Parsing stops at the first positional
 * argument or at a "--" terminator, and the rest is returned by args(). On error the parser prints
 * one line and then calls the usage function.
 */
#include "base/flags.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace markwright::base {
namespace {

struct Options {
  std::string target;
  std::int64_t port = 0;
  bool codex = false;
  std::vector<std::string> files;
};

// A set like the program's, writing to a string.
struct Fixture {
  std::ostringstream out;
  // out is declared before flags, so it is already constructed when flags receives a reference to
  // it.
  FlagSet flags{out};
  Options o;
  Fixture() {
    // The usage callback writes a marker, so tests can see exactly where usage output begins.
    flags.setUsage([this] { out << "USAGE\n"; });
    flags.stringFlag("target", &o.target, "http://localhost:3000", "target help");
    flags.intFlag("port", &o.port, 3100, "port help");
    flags.boolFlag("codex", &o.codex, false, "codex help");
    // The callback runs once per occurrence, so repeated -changed-file values accumulate; a
    // failure it returns becomes an invalid-value error.
    flags.funcFlag(
        "changed-file",
        [this](std::string_view v) -> Status {
          if (v.empty()) return fail("changed file must not be empty");
          o.files.emplace_back(v);
          return {};
        },
        "files");
  }
};

TEST(Flags, AcceptedSyntax) {
  Fixture f;
  // Flags take one or two dashes, with the value after '=' or as the next argument. Parsing stops
  // at "rest", so the later "--port 9" stays positional.
  ASSERT_TRUE(f.flags.parse({"-port", "4000", "--target=x:1", "--codex", "--changed-file", "a",
                             "-changed-file=b", "rest", "--port", "9"}));
  EXPECT_EQ(f.o.port, 4000);
  EXPECT_EQ(f.o.target, "x:1");
  EXPECT_TRUE(f.o.codex);
  EXPECT_EQ(f.o.files, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(f.flags.args(), (std::vector<std::string>{"rest", "--port", "9"}));
  // A successful parse prints nothing.
  EXPECT_EQ(f.out.str(), "");
}

TEST(Flags, LaterOccurrenceWinsAndTerminatorIsConsumed) {
  Fixture f;
  // Both --port settings apply in order, so the last wins. The "--" is removed from args, and
  // everything after it is positional.
  ASSERT_TRUE(f.flags.parse({"--port=1", "--port=2", "--", "--port=3"}));
  EXPECT_EQ(f.o.port, 2);
  EXPECT_EQ(f.flags.args(), std::vector<std::string>{"--port=3"});
}

TEST(Flags, BoolTakesNoSeparateValue) {
  Fixture f;
  // A boolean flag never consumes the next argument; "false" is the first positional and ends flag
  // parsing.
  ASSERT_TRUE(f.flags.parse({"--codex", "false"}));
  EXPECT_TRUE(f.o.codex);
  EXPECT_EQ(f.flags.args(), std::vector<std::string>{"false"});
  Fixture g;
  // After '=', a boolean accepts spellings such as true and F; the later F sets it to false.
  ASSERT_TRUE(g.flags.parse({"--codex=true", "--codex=F"}));
  EXPECT_FALSE(g.o.codex);
}

TEST(Flags, LoneDashIsPositional) {
  Fixture f;
  // A lone "-" is positional, so the following --port is not parsed and port keeps its default of
  // 3100.
  ASSERT_TRUE(f.flags.parse({"-", "--port=1"}));
  EXPECT_EQ(f.o.port, 3100);
  EXPECT_EQ(f.flags.args().size(), 2u);
}

TEST(Flags, Errors) {
  // Each error prints its line, then usage, and carries the parse condition. Names are echoed with
  // a single dash however many were typed. Three dashes or an empty name is bad syntax, and an
  // int64 overflow is reported as out of range rather than as a parse error.
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"--tasks"}, "flag provided but not defined: -tasks"},
      {{"-x=1"}, "flag provided but not defined: -x"},
      {{"--port"}, "flag needs an argument: -port"},
      {{"--port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"--port=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"--codex=maybe"}, "invalid boolean value \"maybe\" for -codex: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--changed-file="},
       "invalid value \"\" for flag -changed-file: changed file must not be empty"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto r = f.flags.parse(c.args);
    ASSERT_FALSE(r) << c.line;
    EXPECT_TRUE(r.error().is(Cond::parse));
    EXPECT_EQ(f.out.str(), c.line + "\nUSAGE\n");
  }
}

TEST(Flags, HelpCallsUsage) {
  // Any help spelling stops parsing with the help condition and prints only usage, so the later
  // unknown --bogus is never reported.
  for (std::string arg : {"-h", "-help", "--h", "--help"}) {
    Fixture f;
    auto r = f.flags.parse({"--port=1", arg, "--bogus"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(Cond::help)) << arg;
    EXPECT_EQ(f.out.str(), "USAGE\n");
  }
}

// The accepted forms are an optional sign, a 0x, 0o or 0b prefix or a leading 0 for octal, and
// single underscores between digits or right after a base prefix. For example, "017" is octal 15,
// but "09" is a parse error. Leading, trailing or doubled underscores, an empty string and leading
// spaces are all rejected.
TEST(Flags, Integers) {
  struct Case {
    std::string in;
    std::int64_t want;
    const char* err;
  } cases[] = {
      {"3100", 3100, nullptr},
      {"+7", 7, nullptr},
      {"-7", -7, nullptr},
      {"0x1F", 31, nullptr},
      {"0o17", 15, nullptr},
      {"017", 15, nullptr},
      {"0b101", 5, nullptr},
      {"0", 0, nullptr},
      {"1_000", 1000, nullptr},
      {"0x_1f", 31, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"9223372036854775808", 0, "value out of range"},
      {"", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"09", 0, "parse error"},
      {"1__0", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1_", 0, "parse error"},
      {"12a", 0, "parse error"},
      {"-", 0, "parse error"},
      {" 1", 0, "parse error"},
  };
  for (const auto& c : cases) {
    auto r = parseGoInt(c.in);
    if (c.err == nullptr) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
    }
  }
}

// printDefaults sorts flags by name and shows a type word for strings and ints but none for the
// bool. It leaves out the default when that is empty or 0, as for agent and zero.
TEST(Flags, DefaultsListing) {
  std::ostringstream sink;
  FlagSet flags(sink);
  std::string a, b;
  std::int64_t n, zero;
  bool x;
  flags.stringFlag("target", &a, "http://localhost:3000", "target help");
  flags.stringFlag("agent", &b, "", "agent help");
  flags.intFlag("port", &n, 3100, "port help");
  flags.intFlag("zero", &zero, 0, "zero help");
  flags.boolFlag("codex", &x, false, "codex help");
  std::ostringstream out;
  flags.printDefaults(out);
  EXPECT_EQ(out.str(),
            "  -agent string\n    \tagent help\n"
            "  -codex\n    \tcodex help\n"
            "  -port int\n    \tport help (default 3100)\n"
            "  -target string\n    \ttarget help (default \"http://localhost:3000\")\n"
            "  -zero int\n    \tzero help\n");
}

}  // namespace
}  // namespace markwright::base
