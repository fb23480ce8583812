// The entry as a user meets it: the real binary, its output and exit status.
#include <gtest/gtest.h>

#include "support/process.hpp"

namespace markwright::testing {
namespace {

// The exact text every help request and every parse error must print to stderr, byte for byte; the
// flags appear in alphabetical order, each with a single dash and a tab-indented description.
constexpr const char* kUsage =
    "Usage: markwright [server options]\n"
    "       markwright --launch-agent --agent 'COMMAND {prompt}'\n"
    "       markwright --launch-agent --codex | --launch-agent --claude\n"
    "       markwright tasks <next|complete|progress|fail> --help\n"
    "  -agent string\n"
    "    \tagent command with optional {prompt} placeholder; requires --launch-agent\n"
    "  -claude\n"
    "    \tselect Claude Code; requires --launch-agent\n"
    "  -codex\n"
    "    \tselect Codex; requires --launch-agent\n"
    "  -host string\n"
    "    \taddress to listen on (default \"localhost\")\n"
    "  -launch-agent\n"
    "    \tlaunch an agent; requires --agent, --codex, or --claude\n"
    "  -port int\n"
    "    \tport to listen on (default 3100)\n"
    "  -project-root string\n"
    "    \tproject root given to the coding agent (default: current directory)\n"
    "  -target string\n"
    "    \tfrontend dev server URL (replaces Markwright instances for the same frontend) "
    "(default \"http://localhost:3000\")\n";

TEST(Entry, HelpPrintsUsageAndExitsZero) {
  // The single-dash and double-dash spellings of both h and help must all behave the same: usage
  // on stderr, nothing on stdout and exit status 0.
  for (std::string arg : {"--help", "-h", "-help", "--h"}) {
    const RunResult r = runMarkwright({arg});
    EXPECT_EQ(r.status, 0) << arg;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsage);
  }
}

// A parse error exits with status 2, and stderr holds the parser's own message line followed
// directly by the whole usage text. Note that "--tasks" is refused as an undefined flag, even
// though "tasks" is a subcommand.
TEST(Entry, ParseErrorsExitTwoWithUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"--port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"--tasks"}, "flag provided but not defined: -tasks"},
      {{"--target"}, "flag needs an argument: -target"},
      {{"--codex=maybe"}, "invalid boolean value \"maybe\" for -codex: parse error"},
  };
  for (const auto& c : cases) {
    const RunResult r = runMarkwright(c.args);
    EXPECT_EQ(r.status, 2) << c.line;
    EXPECT_EQ(r.err, c.line + "\n" + kUsage);
  }
}

// Words left over after flag parsing exit with status 1 and a logged ERROR record, not status 2
// with usage. "tasks" after other flags is not taken as the subcommand, and "--codex false" leaves
// "false" over because a boolean flag takes a value only in the "--codex=value" form.
TEST(Entry, LeftoverArgumentIsFatal) {
  struct Case {
    std::vector<std::string> args;
    std::string quoted;
  } cases[] = {
      {{"foo", "--port", "4000"}, R"(\"foo\")"},
      {{"--port", "4000", "tasks", "next"}, R"(\"tasks\")"},
      {{"--codex", "false"}, R"(\"false\")"},
  };
  for (const auto& c : cases) {
    const RunResult r = runMarkwright(c.args);
    EXPECT_EQ(r.status, 1);
    // The message is a quoted log attribute, so the quotes around the offending word appear
    // backslash-escaped; that is why the expected words are raw strings such as \"foo\".
    EXPECT_NE(r.err.find(" ERROR markwright error=\"unexpected argument " + c.quoted +
                         "; use --help\"\n"),
              std::string::npos)
        << r.err;
  }
}

}  // namespace
}  // namespace markwright::testing
