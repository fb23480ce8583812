// The task tool as an agent meets it: the real binary, its lines and statuses.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <filesystem>
#include <map>

#include "session/document.hpp"
#include "session/fixture.hpp"
#include "support/process.hpp"

namespace markwright::session {
namespace {

namespace fs = std::filesystem;
using testing::Background;
using testing::runMarkwright;
using testing::RunOptions;
using testing::RunResult;

// Bare "tasks" and its help flags print this on stdout; subcommand help, and parser errors before
// their fatal record, print it on stderr.
constexpr const char* kUsage =
    "Usage:\n"
    "  markwright tasks next [--project-root DIR] [--wait] [--stop-file PATH]\n"
    "  markwright tasks complete ID --result TEXT [--changed-file PATH ...] [--wait] "
    "[--project-root DIR] [--stop-file PATH]\n"
    "  markwright tasks fail ID --result TEXT [--changed-file PATH ...] [--wait] "
    "[--project-root DIR] [--stop-file PATH]\n"
    "  markwright tasks progress ID --message TEXT [--project-root DIR]\n"
    "\n"
    "Commands operate on .codex/tasks in the frontend root (default: current directory).\n"
    "next atomically claims one task and prints {\"event\":\"task\",\"task\":{...}}.\n"
    "Without --wait an empty queue prints {\"event\":\"idle\"}. With --wait the process\n"
    "stays quiet until a task, stop request, or unhealthy server heartbeat.\n"
    "complete/fail save the result before removing working; --wait then claims the\n"
    "next task in this same process. Each acknowledgement/task is one JSON line.\n"
    "--changed-file is repeatable and relative to the frontend root. --stop-file is\n"
    "resolved relative to that root; its appearance prints a stopped event and exits.\n"
    "Only update tasks claimed by your agent session. Errors go to stderr, exit 1.\n";

RunOptions inDir(const std::string& dir) {
  RunOptions options;
  options.cwd = dir;
  return options;
}

// Runs the binary with the test project as its working directory, so the default project root is
// project_.
class TasksCommand : public StoreTest {
 protected:
  RunResult tasks(std::vector<std::string> args) {
    args.insert(args.begin(), "tasks");
    return runMarkwright(args, inDir(project_.path()));
  }
  // The error of the fatal record (the usage text may come before it).
  static std::string fatalError(const RunResult& r) {
    // Starts at the fatal record so that words in usage text printed before it cannot be taken for
    // the error; returns an empty string when no fatal record exists.
    const auto at = r.err.find(" ERROR markwright ");
    return at == std::string::npos ? "" : testing::logAttr(r.err.substr(at), "markwright", "error");
  }
  // The line `tasks next` prints for the task now in working.
  std::string taskLine(const std::string& id) {
    // Valid only once the task sits in working; the line is the working document's compact text
    // wrapped as a task event.
    auto doc = TaskDocument::parse(slurp(path(kWorking, id)));
    EXPECT_TRUE(doc);
    return "{\"event\":\"task\",\"task\":" + doc->compactText() + "}\n";
  }
};

TEST_F(TasksCommand, UsageOnRequest) {
  // Bare "tasks" and its help flags print usage on stdout.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--help"}, {"-h"}}) {
    const RunResult r = tasks(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
  }
  // Help on a subcommand prints usage on stderr with an empty stdout, still with status 0.
  for (const std::string cmd : {"next", "complete", "fail", "progress"}) {
    for (const std::string help : {"--help", "-h", "-help", "--h"}) {
      const RunResult r = tasks({cmd, help});
      EXPECT_EQ(r.status, 0) << cmd << " " << help;
      EXPECT_EQ(r.out, "") << cmd << " " << help;
      EXPECT_EQ(r.err, kUsage) << cmd << " " << help;
    }
  }
}

// Checks run in this order: command name (case-sensitive), stray words (the ID must come straight
// after the command), a missing or empty ID, a blank --result or --message (Unicode white space
// counts as blank), flag parsing, ID validity, and finally the claimed file. Parser errors alone
// put their line and the usage text before the fatal record.
TEST_F(TasksCommand, RefusalsInCheckOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    bool usage = false;  // the parser's line and the usage text come first
  } cases[] = {
      {{"list"}, "unknown tasks command \"list\"; use tasks --help"},
      {{"Next"}, "unknown tasks command \"Next\"; use tasks --help"},
      {{"next", "abc"},
       "unexpected argument \"abc\"; put the task ID immediately after next and use --help"},
      {{"complete", "--result", "done", "abc"},
       "unexpected argument \"abc\"; put the task ID immediately after complete and use --help"},
      {{"complete"}, "task ID is required immediately after the command"},
      {{"fail", "--result", "x"}, "task ID is required immediately after the command"},
      {{"complete", ""}, "task ID is required immediately after the command"},
      {{"complete", "abc", "--result", "   "}, "--result is required"},
      {{"fail", "abc", "--result", "\u00a0\t\u3000"}, "--result is required"},
      {{"fail", "abc"}, "--result is required"},
      {{"progress", "abc", "--message", "\n"}, "--message is required"},
      {{"progress", "abc", "--wait"}, "flag provided but not defined: -wait", true},
      {{"next", "--result", "x"}, "flag provided but not defined: -result", true},
      {{"complete", "abc", "--result", "x", "--changed-file", ""},
       "invalid value \"\" for flag -changed-file: changed file must not be empty",
       true},
      {{"complete", "abc", "--result"}, "flag needs an argument: -result", true},
      {{"progress", "../x", "--message", "m"}, "invalid task ID"},
      {{"complete", "abc", "--result", "done"},
       "read claimed task abc: lstat " + path(kWorking, "abc") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Brackets each argument so that empty ones show up in failure messages.
    for (const auto& a : c.args) shown += "[" + a + "]";
    const RunResult r = tasks(c.args);
    EXPECT_EQ(r.status, 1) << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_EQ(fatalError(r), c.error) << shown << "\n" << r.err;
    if (c.usage) {
      EXPECT_TRUE(r.err.starts_with(c.error + "\n" + kUsage)) << shown << "\n" << r.err;
    }
  }
}

TEST_F(TasksCommand, NextPrintsIdleOrTheClaimedTask) {
  // A healthy heartbeat is needed even for a non-waiting next, as WithoutAServerNextFails shows.
  healthy();
  RunResult r = tasks({"next"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"event\":\"idle\"}\n");

  // Extra members with loose spacing, a number written 1.50, HTML characters and U+2028 test how
  // the task is re-serialised.
  put(kPending, "t1",
      taskJson("t1", "2025-01-01T00:00:00Z",
               R"(,"zeta":{"b": 1.50, "a":"<&>"},"alpha":"\u2028","prompt2":"x"  )"));
  r = tasks({"next"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, taskLine("t1"));
  EXPECT_NE(r.out.find(R"("zeta":{"b":1.50,"a":"\u003c\u0026\u003e"})"), std::string::npos)
      << r.out;
  // Members in byte order, the line one compact JSON object.
  auto line = boost::json::parse(r.out);
  std::vector<std::string> keys;
  for (const auto& m : line.at("task").as_object()) keys.emplace_back(m.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(line.at("task").at("status"), "working");
  // The only newline is the final byte, so escaped characters such as U+2028 never split the line.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
}

TEST_F(TasksCommand, CompleteFailAndProgressAcknowledge) {
  healthy();
  put(kWorking, "a1", taskJson("a1"));
  put(kWorking, "a2", taskJson("a2"));
  RunResult r = tasks({"progress", "a1", "--message", "half <way>"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"event\":\"progress\",\"taskId\":\"a1\"}\n");

  // Both the spaced and the = forms of --changed-file are accepted. The files keep the given
  // order, and the result is stored untrimmed even though the blank check ignores white space.
  r = tasks({"complete", "a1", "--result", " done ", "--changed-file", "src/b.ts",
             "--changed-file=src/a.ts"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"event\":\"completed\",\"taskId\":\"a1\"}\n");
  auto done = readTask(path(kCompleted, "a1"), "a1");
  ASSERT_TRUE(done);
  EXPECT_EQ(*done->find("changedFiles"), R"(["src/b.ts","src/a.ts"])");
  EXPECT_EQ(done->stringMember("result"), " done ");
  // The progress message ends up in agentStatus, with its angle brackets escaped.
  EXPECT_NE(done->find("agentStatus")->find("half \\u003cway\\u003e"), std::string::npos);

  r = tasks({"fail", "a2", "--result", "no"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"event\":\"failed\",\"taskId\":\"a2\"}\n");
  EXPECT_TRUE(exists(kFailed, "a2"));
  EXPECT_FALSE(exists(kWorking, "a2"));
}

TEST_F(TasksCommand, CompleteWithWaitClaimsTheNextTask) {
  // Keeps the heartbeat fresh for as long as the --wait claim runs.
  HeartbeatKeeper server(store_);
  put(kWorking, "w1", taskJson("w1"));
  put(kPending, "p1", taskJson("p1"));
  RunResult r = tasks({"complete", "w1", "--result", "ok", "--wait"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The acknowledgement comes first, then the claim of p1 by the same process.
  EXPECT_EQ(r.out, "{\"event\":\"completed\",\"taskId\":\"w1\"}\n" + taskLine("p1"));

  // The stop file exists before the command runs, so after the acknowledgement the wait ends at
  // once with a stopped event.
  spit(project_ / "stop.flag", "");
  put(kWorking, "w2", taskJson("w2"));
  r = tasks({"fail", "w2", "--result", "no", "--wait", "--stop-file", "stop.flag"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"event\":\"failed\",\"taskId\":\"w2\"}\n{\"event\":\"stopped\",\"reason\":\"stop-"
            "file\"}\n");
}

TEST_F(TasksCommand, StopFileIsResolvedAgainstTheProjectRoot) {
  testing::TempDir cwd;
  fs::create_directory(cwd / "web");
  // A second store in the web directory with its own heartbeat. The pending task goes to store_,
  // not web, so web's queue is empty and only the stop file can end the wait.
  auto web = NewStore(cwd / "web");
  ASSERT_TRUE(web);
  HeartbeatKeeper server(*web);
  put(kPending, "elsewhere", taskJson("elsewhere"));
  spit(cwd / "web/stop.flag", "");
  const RunOptions in = inDir(cwd.path());
  // A relative stop file is resolved against --project-root (web), not the working directory, and
  // an absolute one works as well.
  for (const std::string& stop : std::vector<std::string>{"stop.flag", cwd / "web/stop.flag"}) {
    RunResult r = runMarkwright(
        {"tasks", "next", "--stop-file", stop, "--project-root", "web", "--wait"}, in);
    EXPECT_EQ(r.status, 0) << stop << r.err;
    EXPECT_EQ(r.out, "{\"event\":\"stopped\",\"reason\":\"stop-file\"}\n") << stop;
  }
  // A relative stop file that does not exist there does not stop anything.
  RunResult r =
      runMarkwright({"tasks", "next", "--stop-file", "web/stop.flag", "--project-root", "web"}, in);
  EXPECT_EQ(r.out, "{\"event\":\"idle\"}\n") << r.err;
}

// Without a server heartbeat, next fails before claiming anything, and the pending task stays
// where it was.
TEST_F(TasksCommand, WithoutAServerNextFails) {
  put(kPending, "t1", taskJson("t1"));
  const RunResult r = tasks({"next"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(fatalError(r), "Markwright heartbeat unhealthy; verify or restart the server: open " +
                               serverStatePath(store_) + ": no such file or directory");
  EXPECT_TRUE(exists(kPending, "t1"));
}

// Whether the process has its file watcher open, that is, waits in next.
bool watching(pid_t pid) {
  // Linux-only: scans /proc/<pid>/fd for an inotify descriptor. Errors are ignored, so a process
  // that has gone or is unreadable counts as not watching.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code rc;
    if (fs::read_symlink(e.path(), rc).string() == "anon_inode:inotify") return true;
  }
  return false;
}

// Polls every 5 ms and gives up with false after 20 s.
bool waitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST_F(TasksCommand, InterruptStopsAWait) {
  HeartbeatKeeper server(store_);
  for (const int sig : {SIGINT, SIGTERM}) {
    Background next({testing::markwrightPath(), "tasks", "next", "--wait"}, inDir(project_.path()));
    // Waiting for the watcher ensures that the signal lands during the wait, not during start-up.
    ASSERT_TRUE(waitUntil([&] { return watching(next.pid()); }));
    next.signal(sig);
    auto r = next.wait();
    ASSERT_TRUE(r);
    // Either signal ends the wait with status 0 and a stopped event whose reason is signal.
    EXPECT_EQ(r->status, 0) << sig << r->err;
    EXPECT_EQ(r->out, "{\"event\":\"stopped\",\"reason\":\"signal\"}\n") << sig;
  }
}

TEST_F(TasksCommand, AWaitingAgentGetsATaskQueuedLater) {
  HeartbeatKeeper server(store_);
  // The task is queued only after the waiter watches the store, so it must be picked up by the
  // watch, not by the first scan.
  Background next({testing::markwrightPath(), "tasks", "next", "--wait"}, inDir(project_.path()));
  ASSERT_TRUE(waitUntil([&] { return watching(next.pid()); }));
  Submission s;
  s.clientId = "late";
  s.type = "plan.submit";
  s.prompt = "p";
  ASSERT_TRUE(store_.Enqueue(s));
  auto r = next.wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0) << r->err;
  // The queued task is read back under the ID "late", the submission's clientId.
  EXPECT_EQ(r->out, taskLine("late"));
}

// Several agents, each running `tasks next` until the queue is empty: every
// task is claimed by exactly one of them, none is lost or left half-moved.
TEST_F(TasksCommand, ConcurrentAgentsClaimEachTaskOnce) {
  HeartbeatKeeper server(store_);
  // 60 tasks shared by 4 agents, each looping on a non-waiting next until it sees idle.
  constexpr int kTasks = 60, kAgents = 4;
  for (int i = 0; i < kTasks; ++i) {
    const std::string id = "t" + std::to_string(i);
    put(kPending, id, taskJson(id, "2025-01-01T00:00:00Z"));
  }
  // $0 is the markwright path, passed as the argument after the sh -c script; "|| exit 1" makes
  // any failed next fail that agent.
  const std::string loop =
      "while :; do line=$(\"$0\" tasks next) || exit 1; echo \"$line\"; "
      "case $line in *idle*) exit 0;; esac; done";
  std::vector<std::unique_ptr<Background>> agents;
  for (int i = 0; i < kAgents; ++i) {
    agents.push_back(std::make_unique<Background>(
        std::vector<std::string>{"/bin/sh", "-c", loop, testing::markwrightPath()},
        inDir(project_.path())));
  }
  std::map<std::string, int> claims;
  for (auto& agent : agents) {
    auto r = agent->wait(std::chrono::seconds(60));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 0) << r->err;
    std::istringstream lines(r->out);
    for (std::string line; std::getline(lines, line);) {
      auto v = boost::json::parse(line);
      // Counts every task event by task ID, across all agents.
      if (v.at("event") == "task") ++claims[std::string(v.at("task").at("id").as_string())];
    }
  }
  // Each task is claimed exactly once. The pending queue ends empty, all 60 tasks sit in working,
  // and no temporary file is left behind.
  EXPECT_EQ(claims.size(), static_cast<std::size_t>(kTasks));
  for (const auto& [id, n] : claims) EXPECT_EQ(n, 1) << id;
  EXPECT_TRUE(names(kPending).empty());
  EXPECT_EQ(names(kWorking).size(), static_cast<std::size_t>(kTasks));
  EXPECT_FALSE(anyTemporary());
}

}  // namespace
}  // namespace markwright::session
