// The agent launcher: the command line it builds and, through the real
// binary, the agent process it starts, waits for and interrupts.
#include "app/launch.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/agent_command.hpp"
#include "base/quote.hpp"
#include "support/process.hpp"

namespace markwright::app {
namespace {

using Words = std::vector<std::string>;

// Wraps each word in angle brackets so that empty words and blanks stay visible in failure
// messages; for example {"a", ""} is shown as [<a><>].
std::string show(const Words& words) {
  std::string out = "[";
  for (const auto& w : words) out += "<" + w + ">";
  return out + "]";
}

// Shell-like splitting as these cases pin it down. Quotes group words and '' yields an empty word.
// Outside quotes a backslash is dropped before white space, a quote or a backslash, but kept
// before other characters ("a\nb" stays as typed) and at the very end. Inside single quotes a
// backslash is literal. Inside double quotes it escapes a double quote but stays before a single
// quote.
TEST(SplitAgentCommand, Words) {
  struct Case {
    std::string in;
    Words want;
  } cases[] = {
      {"a b  c", {"a", "b", "c"}},
      {"a \"b c\"", {"a", "b c"}},
      {"a '' b", {"a", "", "b"}},
      {"\"\"", {""}},
      {"a\\ b", {"a b"}},
      {"a\\nb", {"a\\nb"}},
      {"'it\\'", {"it\\"}},
      {"\"x\\\"y\"", {"x\"y"}},
      {"\"it\\'s\"", {"it\\'s"}},
      {"it\\'s", {"it's"}},
      {"a\\\\b", {"a\\b"}},
      {"a\\", {"a\\"}},
      {"'a \"b' \"c 'd\"", {"a \"b", "c 'd"}},
      {"--x=\"a b\"c", {"--x=a bc"}},
      {"", {}},
      {" \t\n ", {}},
      // Unicode white space separates words, and a backslash protects it.
      {"a\u00a0b\u3000c\u2028d\u0085e", {"a", "b", "c", "d", "e"}},
      {"a\\\u00a0b", {"a\u00a0b"}},
      {"\"a\u2003b\"", {"a\u2003b"}},
      // Non-ASCII and invalid bytes stay as typed.
      {"caf\u00e9 \xff\xfe", {"caf\u00e9", "\xff\xfe"}},
  };
  for (const auto& c : cases) {
    auto got = splitAgentCommand(c.in);
    // ASSERT rather than EXPECT, because the comparison below dereferences the result and so needs
    // a value.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in << " gave " << show(*got);
  }
}

TEST(SplitAgentCommand, UnterminatedQuote) {
  // `'it\''x` fails because the backslash is literal inside single quotes: 'it\' closes, then 'x
  // opens a quote that is never closed. In "a \"b\\\"" the escaped quote does not close the open
  // one.
  for (std::string in : {"\"ab", "'ab", "a \"b\\\"", "'it\\''x"}) {
    auto got = splitAgentCommand(in);
    ASSERT_FALSE(got.has_value()) << in << " gave " << show(*got);
    EXPECT_EQ(got.error().message(), "--agent has an unterminated quote") << in;
  }
}

// The prompt holds quotes, a newline and its own "{prompt}", which shows that it is inserted
// verbatim as part of a single word, never re-split and never substituted again. The presets give
// their executable followed by the prompt. A custom command has {prompt} replaced inside its
// words, or gets the prompt appended as its last word when no placeholder is present.
TEST(LaunchCommand, ArgumentLists) {
  const std::string prompt = "fix \"it\"\nnow {prompt}";
  struct Case {
    LaunchOptions options;
    Words want;
  } cases[] = {
      {{.enabled = true, .codex = true, .agent = ""}, {"codex", prompt}},
      {{.enabled = true, .claude = true, .agent = ""}, {"claude", prompt}},
      {{.enabled = true, .agent = "my-agent --prompt={prompt} --yes"},
       {"my-agent", "--prompt=" + prompt, "--yes"}},
      {{.enabled = true, .agent = "my-agent --fast"}, {"my-agent", "--fast", prompt}},
      // Every occurrence is replaced, and the prompt's own "{prompt}" is
      // left alone.
      {{.enabled = true, .agent = "a {prompt}:{prompt} '{prompt}'"},
       {"a", prompt + ":" + prompt, prompt}},
      {{.enabled = true, .agent = "./tools/agent.sh"}, {"./tools/agent.sh", prompt}},
  };
  for (const auto& c : cases) {
    auto got = c.options.command(prompt);
    ASSERT_TRUE(got.has_value()) << c.options.agent << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.options.agent << " gave " << show(*got);
  }
}

// A blank but non-empty --agent ("   ") counts as choosing --agent and fails later, as having no
// executable; only an empty agent gives "requires one of". Enabling checks come before the count
// of choices, and {prompt} is refused anywhere in the executable word, even as part of it
// ("run-{prompt}").
TEST(LaunchCommand, Errors) {
  struct Case {
    LaunchOptions options;
    std::string want;
  } cases[] = {
      {{.codex = true, .agent = ""}, "--agent, --codex, and --claude require --launch-agent"},
      {{.agent = "x"}, "--agent, --codex, and --claude require --launch-agent"},
      {{.enabled = true, .agent = ""},
       "--launch-agent requires one of --agent, --codex, or --claude"},
      {{.enabled = true, .codex = true, .claude = true, .agent = ""},
       "choose only one of --agent, --codex, or --claude"},
      {{.enabled = true, .codex = true, .agent = "x"},
       "choose only one of --agent, --codex, or --claude"},
      {{.enabled = true, .agent = "{prompt}"}, "{prompt} must be an argument, not the executable"},
      {{.enabled = true, .agent = "run-{prompt} x"},
       "{prompt} must be an argument, not the executable"},
      {{.enabled = true, .agent = "\"\""}, "--agent requires an executable"},
      {{.enabled = true, .agent = "'' x"}, "--agent requires an executable"},
      {{.enabled = true, .agent = "   "}, "--agent requires an executable"},
      {{.enabled = true, .agent = "x \"y"}, "--agent has an unterminated quote"},
  };
  for (const auto& c : cases) {
    // Each case must fail, and the error message must match exactly.
    auto got = c.options.command("p");
    ASSERT_FALSE(got.has_value()) << c.options.agent << " gave " << show(*got);
    EXPECT_EQ(got.error().message(), c.want) << c.options.agent;
  }
}

TEST(CodexPermissions, QuotesTheTasksDirectory) {
  // The tasks directory is root + "/.codex/tasks", written inside double quotes with each double
  // quote and backslash of the path escaped by a backslash: my "app"\x becomes my \"app\"\\x. The
  // result is four "-c" pairs, always in this order.
  EXPECT_EQ(codexPermissions("/work/my \"app\"\\x"),
            (Words{"-c", "default_permissions=\"markwright\"", "-c",
                   "permissions.markwright.extends=\":workspace\"", "-c",
                   "permissions.markwright.filesystem={\"/work/my \\\"app\\\"\\\\x/.codex/"
                   "tasks\"=\"write\"}",
                   "-c", "permissions.markwright.network.enabled=true"}));
}

TEST(AgentPrompt, ExactText) {
  // The root, the executable, the host and the target are embedded in double quotes with their
  // quotes, backslashes and the tab escaped, while the target keeps its given form without a
  // scheme. The negative port shows that the prompt builder prints the port as given, with no
  // range check.
  const std::string want =
      R"(Start a Markwright visual feedback session for the project at "C:\\work\\my \"app\"". Read the project's instructions and discover its frontend root, package manager, and documented dev command. Use the current agent session to edit source and handle feedback until the developer asks you to stop. Do not launch another agent or use Markwright's --launch-agent, --agent, --codex, or --claude flags from this session.

Use the supplied Markwright executable "/opt/mw\tbin/markwright" for server and task commands. If a Markwright skill is available, follow it with these session settings. Otherwise follow this workflow directly:
1. Reuse a verified dev server for this frontend or start its documented dev command in a persistent background tool session. Install missing dependencies using the project's package manager and lockfile. The requested frontend URL is "devbox:5173"; inspect startup output to establish its actual URL. In Markwright's own repository, workspace dev:example/dev:website launch agents: use the selected frontend's own dev script instead.
2. Ensure .codex/tasks/ is ignored relative to the frontend root. Start the supplied executable in another persistent background session with --target <actual-dev-url> --project-root <absolute-frontend-root> --host "0.0.0.0" --port -7. Markwright replaces an existing proxy for the same target; launch directly. Retain owned process handles and logs; leave reused servers alone.
3. Verify a fresh .codex/tasks/server.json heartbeat, its recorded URL's /__markwright/health endpoint, and the intended frontend page through the proxy with /__markwright/client.js injected. Check the overlay and HMR if browser tools are available. Report the verified browser URL and validation limits, then immediately enter the task loop.
4. Run the supplied executable with tasks next --project-root <absolute-frontend-root> --wait. This quietly waits and atomically claims a task, prints JSON with event: task and the full task, then exits. If the tool yields a running session, resume that same session with bounded waits; do not start a second waiter or end the turn because the queue is empty.
5. Use the returned task ID, prompt, page URL, and selections to make appropriate frontend source edits and validate them. Optionally report progress with tasks progress TASK_ID --project-root <root> --message <message>.
6. Record success with tasks complete TASK_ID --project-root <root> --result <truthful-summary> --changed-file <relative-source-path> --wait. Repeat --changed-file for multiple files. This acknowledges completion then waits for the next task; keep resuming the same tool session. On failure use tasks fail with --result, any changed files, and --wait. Only update tasks claimed by this session. Never hand-edit lifecycle JSON or commit .codex/tasks/.
7. Recover unhealthy servers using their logs and reverify before resuming tasks next --wait. When asked to stop, interrupt the waiter and stop only servers and children you started. Clean up your processes if setup fails. Omit --wait when completing the final task at session end.

Use the agent's normal permission and approval mechanisms for blocked commands. Ask only for concrete missing information or unresolved blockers. Keep handling browser feedback until explicitly asked to stop.)";
  // Argument order: executable, project root, target URL, host, port.
  EXPECT_EQ(
      agentPrompt("/opt/mw\tbin/markwright", "C:\\work\\my \"app\"", "devbox:5173", "0.0.0.0", -7),
      want);
}

}  // namespace
}  // namespace markwright::app

// The launcher through the real binary, with small scripts standing in for
// coding agents.
namespace markwright::testing {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// Reads a whole file as raw bytes; a file that is missing or cannot be opened gives an empty
// string, because nothing is streamed into ss.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Puts the stand-in agent (see agent_probe.cpp) at path.
void installProbe(const std::string& path) {
  // Creates the parent directories first so that nested targets such as root/tools/agent.sh work.
  fs::create_directories(fs::path(path).parent_path());
  // A symlink rather than a copy, so the same probe binary runs under each agent's name;
  // create_symlink throws if path already exists.
  fs::create_symlink(AGENT_PROBE, path);
}

// Writes text and sets mode 0700 (owner_all), replacing any earlier bits so the script is
// executable by its owner.
void writeScript(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, fs::perms::owner_all);
}

// Each test gets a fresh temp directory. The launcher runs with MW_RECORD naming the file from
// which recordedArgs, recordedCwd and the .state check read back what the probe saw. PATH starts
// with tmp/bin so that the codex and claude presets resolve to probes installed there.
class LaunchAgent : public ::testing::Test {
 protected:
  LaunchAgent() {
    fs::create_directories(root);
    options.env["MW_RECORD"] = record;
    // tmp / "bin" is an std::string here, so the rest of the search path is appended by
    // concatenation.
    options.env["PATH"] = tmp / "bin" + ":/usr/bin:/bin";
  }

  // The arguments the stand-in received after its name.
  Words recordedArgs() const {
    Words out;
    const std::string text = readFile(record);
    std::size_t start = 0;
    // The record holds NUL-terminated arguments: "a\0\0b\0" yields {"a", "", "b"}, and any bytes
    // after the last NUL are dropped.
    for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
      out.push_back(text.substr(start, end - start));
    }
    return out;
  }
  std::string recordedCwd() const { return readFile(record + ".cwd"); }

  // The prompt for our project and the default server options.
  std::string defaultPrompt() const {
    // The launcher passes the canonical path of its own binary, and these are the default target,
    // host and port from the usage text.
    return app::agentPrompt(fs::canonical(markwrightPath()).string(), root, "http://localhost:3000",
                            "localhost", 3100);
  }

  // Declared before root and record, because members are initialised in declaration order and both
  // are built from tmp.
  TempDir tmp;
  // Blanks and quotes in the root make them show up in the prompt too.
  const std::string root = tmp / "my \"app\" dir";
  const std::string record = tmp / "args";
  RunOptions options;
};

// A relative executable is found against the project root, which is also the agent's working
// directory. "0x10" is accepted as a hexadecimal port and reaches the prompt as 16.
TEST_F(LaunchAgent, RelativeExecutableRunsInProjectWithOnePromptArgument) {
  installProbe(root + "/tools/agent.sh");
  const RunResult r = runMarkwright(
      {"--launch-agent", "--agent", "./tools/agent.sh --prompt={prompt} --yes", "--project-root",
       root, "--target", "devbox:5173", "--host", "0.0.0.0", "--port", "0x10"},
      options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string prompt = app::agentPrompt(fs::canonical(markwrightPath()).string(), root,
                                              "devbox:5173", "0.0.0.0", 16);
  EXPECT_EQ(recordedArgs(), (Words{"--prompt=" + prompt, "--yes"}));
  EXPECT_EQ(recordedCwd(), root);
}

TEST_F(LaunchAgent, RelativeProjectRootIsMadeAbsolute) {
  installProbe(root + "/agent.sh");
  // The process runs from tmp, so "./x/../my \"app\" dir/" must come out as exactly root:
  // absolute, with ".." resolved and the trailing slash gone.
  options.cwd = tmp.path();
  const RunResult r = runMarkwright(
      {"--launch-agent", "--agent", "./agent.sh", "--project-root", "./x/../my \"app\" dir/"},
      options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(recordedArgs(), Words{defaultPrompt()});
  EXPECT_EQ(recordedCwd(), root);
}

TEST_F(LaunchAgent, ExitCodeIsPassedThrough) {
  installProbe(root + "/agent.sh");
  for (const std::string code : {"0", "3"}) {
    // MW_EXIT sets the probe's exit status; the launcher must exit with the same code and log
    // nothing, including for a non-zero status.
    options.env["MW_EXIT"] = code;
    const RunResult r =
        runMarkwright({"--launch-agent", "--agent", "./agent.sh", "--project-root", root}, options);
    EXPECT_EQ(std::to_string(r.status), code);
    EXPECT_EQ(r.err, "") << code;
  }
}

// The codex preset puts the permission arguments before the prompt and creates root/.codex/tasks
// as a directory with mode 0700 before starting the agent.
TEST_F(LaunchAgent, CodexPresetGetsPermissionsAndTasksDirectory) {
  installProbe(tmp / "bin/codex");
  const RunResult r = runMarkwright({"--launch-agent", "--codex", "--project-root", root}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  Words want = app::codexPermissions(root);
  want.push_back(defaultPrompt());
  EXPECT_EQ(recordedArgs(), want);
  EXPECT_EQ(recordedCwd(), root);
  struct stat st;
  ASSERT_EQ(::stat((root + "/.codex/tasks").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700);
}

TEST_F(LaunchAgent, ClaudePresetGetsOnlyThePrompt) {
  installProbe(tmp / "bin/claude");
  const RunResult r =
      runMarkwright({"--launch-agent", "--claude", "--project-root", root}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(recordedArgs(), Words{defaultPrompt()});
  // Only the codex preset prepares the tasks directory.
  EXPECT_FALSE(fs::exists(root + "/.codex"));
}

// The launcher blocks SIGINT and SIGTERM for itself and may hold descriptors
// it inherited; none of that may reach the agent.
TEST_F(LaunchAgent, AgentGetsCleanSignalsAndDescriptors) {
  installProbe(root + "/agent");
  const RunResult r =
      runMarkwright({"--launch-agent", "--agent", "./agent", "--project-root", root}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  // The probe reports no blocked and no ignored signals, and no open descriptors beyond 0, 1 and
  // 2.
  EXPECT_EQ(readFile(record + ".state"), "blocked:\nignored:\nfds: 0 1 2\n");
}

// Three ways exec can fail, all logged as status 1: a bare name not found on PATH, a file that is
// not executable, and a missing absolute path. A relative executable is reported by its absolute
// path under root.
TEST_F(LaunchAgent, StartFailures) {
  writeScript(root + "/plain.txt", "");
  // Takes away the execute bit that writeScript granted, so starting the file fails with
  // permission denied.
  fs::permissions(root + "/plain.txt", fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    std::string agent;
    std::string want;
  } cases[] = {
      {"no-such-agent --x",
       "launch agent \"no-such-agent\": exec: \"no-such-agent\": executable file not found in "
       "$PATH"},
      {"./plain.txt", "launch agent " + base::quote(root + "/plain.txt") + ": start " + root +
                          "/plain.txt: permission denied"},
      {"/nonexistent/agent",
       "launch agent \"/nonexistent/agent\": start /nonexistent/agent: "
       "no such file or directory"},
  };
  for (const auto& c : cases) {
    const RunResult r =
        runMarkwright({"--launch-agent", "--agent", c.agent, "--project-root", root}, options);
    EXPECT_EQ(r.status, 1) << c.agent;
    EXPECT_EQ(logAttr(r.err, "markwright", "error"), c.want) << r.err;
  }
}

// The third case lacks --launch-agent too, yet reports the root: the root is checked first. A
// regular file is refused as a root just as a missing path is.
TEST_F(LaunchAgent, OptionAndProjectErrors) {
  const std::string missing = tmp / "missing";
  writeScript(tmp / "file", "");
  struct Case {
    Words args;
    std::string want;
  } cases[] = {
      {{"--codex", "--project-root", root},
       "--agent, --codex, and --claude require --launch-agent"},
      {{"--launch-agent", "--codex", "--claude", "--project-root", root},
       "choose only one of --agent, --codex, or --claude"},
      // The project root is examined before the options.
      {{"--codex", "--project-root", missing},
       "agent project root must be an existing directory: " + missing},
      {{"--launch-agent", "--agent", "x", "--project-root", tmp / "file"},
       "agent project root must be an existing directory: " + tmp / "file"},
  };
  for (const auto& c : cases) {
    const RunResult r = runMarkwright(c.args, options);
    EXPECT_EQ(r.status, 1) << c.want;
    EXPECT_EQ(logAttr(r.err, "markwright", "error"), c.want) << r.err;
  }
}

TEST_F(LaunchAgent, CodexTasksDirectoryFailure) {
  installProbe(tmp / "bin/codex");
  // mkdir of .codex/tasks then fails, and the launcher must stop before starting any agent.
  writeScript(root + "/.codex", "");  // a file where the directory belongs
  const RunResult r = runMarkwright({"--launch-agent", "--codex", "--project-root", root}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(logAttr(r.err, "markwright", "error"),
            "prepare Markwright task directory: mkdir " + root + "/.codex: not a directory");
  // No record file means the probe never ran.
  EXPECT_FALSE(fs::exists(record));
}

// Interrupting the launcher: the agent gets SIGINT and decides the outcome,
// or is killed when it ignores it.
class LaunchInterrupt : public LaunchAgent {
 protected:
  // Starts the launcher in the background and waits for the script's "ready" line on the
  // launcher's stdout, so the trap is installed before any signal is sent. EXPECT is used because
  // ASSERT cannot be used in a function that returns a value.
  std::unique_ptr<Background> start(const std::string& script) {
    writeScript(root + "/agent.sh", script);
    auto bg = std::make_unique<Background>(
        Words{markwrightPath(), "--launch-agent", "--agent", "./agent.sh", "--project-root", root},
        options);
    EXPECT_TRUE(bg->waitForOut("ready\n")) << bg->err();
    return bg;
  }
};

TEST_F(LaunchInterrupt, AgentExitCodeAfterInterrupt) {
  // The agent turns SIGINT into exit status 7, which the launcher passes through without logging.
  auto bg = start("#!/bin/sh\ntrap 'exit 7' INT\necho ready\nwhile :; do sleep 0.1; done\n");
  bg->signal(SIGINT);
  auto r = bg->wait(std::chrono::seconds(30));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 7);
  EXPECT_EQ(r->err, "");
}

TEST_F(LaunchInterrupt, AgentEndingCleanlyAfterInterruptIsAnError) {
  // An agent that exits 0 after an interrupt still makes the launcher fail, with status 1 and
  // "context canceled".
  auto bg = start("#!/bin/sh\ntrap 'exit 0' INT\necho ready\nwhile :; do sleep 0.1; done\n");
  bg->signal(SIGINT);
  auto r = bg->wait(std::chrono::seconds(30));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 1);
  EXPECT_EQ(logAttr(r->err, "markwright", "error"),
            "launch agent " + base::quote(root + "/agent.sh") + ": context canceled");
}

TEST_F(LaunchInterrupt, AgentIgnoringInterruptIsKilledAfterFiveSeconds) {
  // trap '' sets SIGINT to ignored, and exec keeps that disposition, so sleep ignores it too; the
  // launcher must then kill it.
  auto bg = start("#!/bin/sh\ntrap '' INT\necho ready\nexec sleep 60\n");
  const auto sent = std::chrono::steady_clock::now();
  bg->signal(SIGINT);
  // A second Ctrl+C does not cut the wait short.
  bg->signal(SIGINT);
  auto r = bg->wait(std::chrono::seconds(40));
  ASSERT_TRUE(r.has_value());
  // 4900 ms rather than 5 s leaves a little slack for timer and scheduling rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(4900));
  EXPECT_EQ(r->status, 1);
  EXPECT_EQ(logAttr(r->err, "markwright", "error"),
            "launch agent " + base::quote(root + "/agent.sh") + ": signal: killed");
}

}  // namespace
}  // namespace markwright::testing
