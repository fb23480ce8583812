/*
 * Exercises the task store that keeps each task as one JSON file under .codex/tasks, with one
 * directory per state, across its whole life. Enqueue writes a pending record, ClaimNext moves the
 * oldest pending file to working, Progress rewrites the working file, and Finish moves it to
 * completed or failed. Scan reports every task in its latest state. The StoreTest fixture supplies
 * a fresh project and store, and tests seed files directly with put or spit before calling the
 * store. The concurrency tests run several threads against one store and then check that no
 * temporary file is left behind.
 */
#include "session/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/json_form.hpp"
#include "fixture.hpp"

namespace markwright::session {
namespace {

namespace fs = std::filesystem;

// Builds a valid plan.submit with one selected element, so each test changes only the field it is
// about; the store may still replace the given ID.
Submission submission(std::string id, std::string prompt = "make it blue") {
  Submission s;
  s.clientId = std::move(id);
  s.type = "plan.submit";
  s.prompt = std::move(prompt);
  s.elements = boost::json::array{boost::json::object{{"selector", "#a"}}};
  s.pageUrl = "http://localhost:3100/";
  return s;
}

using StoreLayout = StoreTest;

// Checks two things: a working store lays out one directory per state with task paths of the form
// state/id.json, and construction fails with an error when .codex cannot be created.
TEST_F(StoreLayout, NewStoreCreatesEveryStateDirectory) {
  for (const auto state : kTaskStates) {
    EXPECT_TRUE(fs::is_directory(project_ / (".codex/tasks/" + std::string(state)))) << state;
  }
  EXPECT_EQ(store_.root(), project_ / ".codex/tasks");
  EXPECT_EQ(store_.taskPath("working", "x"), project_ / ".codex/tasks/working/x.json");

  testing::TempDir other;
  // A regular file named .codex makes the mkdir of the task tree fail with "not a directory", and
  // NewStore reports this with the failing path.
  spit(other / ".codex", "a file in the way");
  auto blocked = NewStore(other.path());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(),
            "create task directory: mkdir " + (other / ".codex") + ": not a directory");
}

using Enqueue = StoreTest;

TEST_F(Enqueue, WritesThePendingRecord) {
  Submission s = submission("t1", "a <b> & c");
  s.viewport = boost::json::object{{"width", 1280}, {"height", 720.5}};
  auto task = store_.Enqueue(s);
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_EQ(task->id, "t1");
  // A plan.submit request is stored with type plan.
  EXPECT_EQ(task->type, "plan");
  const std::string text = slurp(path(kPending, "t1"));
  // The file is exactly the indented form of encodeTask, and its first members keep record order:
  // version, id, type, status, createdAt.
  EXPECT_EQ(text, base::json::indent(*encodeTask(*task)));
  EXPECT_TRUE(
      text.starts_with("{\n  \"version\": 1,\n  \"id\": \"t1\",\n  \"type\": \"plan\",\n"
                       "  \"status\": \"pending\",\n  \"createdAt\": \""))
      << text;
  EXPECT_NE(text.find("\"prompt\": \"a \\u003cb\\u003e \\u0026 c\""), std::string::npos) << text;
  // Viewport keys were set as width then height but come out as height then width, so nested
  // objects are written with sorted keys and two spaces of indent per level; 720.5 keeps its
  // fraction.
  EXPECT_NE(text.find("\"viewport\": {\n    \"height\": 720.5,\n    \"width\": 1280\n  }"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"projectRoot\": \"" + project_.path() + "\""), std::string::npos);
  EXPECT_TRUE(base::parseTimestamp(task->createdAt));
  auto back = readTask(path(kPending, "t1"), "t1");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->stringMember("prompt"), "a <b> & c");
  // No temporary file may remain once a write has succeeded.
  EXPECT_FALSE(anyTemporary());
}

// Selections depend on the action: feedback.submit stores the single element wrapped in an array,
// so a null element still gives [null], while plan.submit stores the elements list as it is,
// giving null when that list is absent.
TEST_F(Enqueue, SelectionsFollowTheActionType) {
  struct Case {
    std::string type;
    bool withElements;
    std::string want;
  } cases[] = {
      {"feedback.submit", false, "[null]"},
      {"feedback.submit", true, R"([{"tag":"div"}])"},
      {"plan.submit", false, "null"},
      {"plan.submit", true, R"([{"tag":"div"},{"tag":"p"}])"},
  };
  int n = 0;
  for (const auto& c : cases) {
    Submission s = submission("sel" + std::to_string(n++));
    s.type = c.type;
    // Both element fields are cleared first so the cases without elements really have nothing set;
    // the other cases then fill both, which shows which field each type reads.
    s.element = nullptr;
    s.elements.reset();
    if (c.withElements) {
      s.element = boost::json::object{{"tag", "div"}};
      s.elements = boost::json::array{boost::json::object{{"tag", "div"}},
                                      boost::json::object{{"tag", "p"}}};
    }
    auto task = store_.Enqueue(s);
    ASSERT_TRUE(task);
    std::string got;
    // Compact serialization lets null, [null] and the arrays be compared as text.
    ASSERT_TRUE(base::json::appendValue(got, task->selections));
    EXPECT_EQ(got, c.want) << c.type << " " << c.withElements;
  }
}

// An ID found in any state directory, not only pending, makes Enqueue fail with already_exists and
// leaves the existing file byte for byte as it was.
TEST_F(Enqueue, RefusesAnIdPresentInAnyState) {
  for (const auto state : kTaskStates) {
    const std::string id = "dup-" + std::string(state);
    put(state, id, taskJson(id));
    const std::string before = slurp(path(state, id));
    auto again = store_.Enqueue(submission(id));
    ASSERT_FALSE(again) << state;
    EXPECT_EQ(again.error().message(), "task already exists");
    EXPECT_TRUE(again.error().is(base::Cond::already_exists));
    EXPECT_EQ(slurp(path(state, id)), before) << state;
  }
  EXPECT_FALSE(anyTemporary());
}

// Each ID here breaks the ID rule: path characters, empty, 101 characters (past the 100 limit), or
// a dot. Enqueue swaps in a fresh 24-character ID instead of refusing, and writes only into
// pending.
TEST_F(Enqueue, ForeignIdsGetAFreshOne) {
  for (const std::string& id :
       std::vector<std::string>{"../x", "a/b", "", std::string(101, 'a'), "x.json"}) {
    auto task = store_.Enqueue(submission(id));
    ASSERT_TRUE(task) << id;
    EXPECT_EQ(task->id.size(), 24u) << id;
    EXPECT_TRUE(exists(kPending, task->id)) << id;
  }
  EXPECT_FALSE(fs::exists(project_ / ".codex/tasks/x.json"));
  EXPECT_FALSE(fs::exists(project_ / ".codex/tasks/pending/a"));
}

// Only the empty prompt is refused; a prompt of spaces is accepted, so the check does not trim.
TEST_F(Enqueue, EmptyPromptIsRefusedButBlanksAreNot) {
  auto empty = store_.Enqueue(submission("e1", ""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "feedback prompt is required");
  EXPECT_FALSE(exists(kPending, "e1"));
  EXPECT_TRUE(store_.Enqueue(submission("e2", "   ")));
}

// Two submissions of one ID at the same moment: one is stored, the other is
// told, and the stored file is whole and belongs to the winner.
TEST_F(Enqueue, SimultaneousSubmissionsOfOneIdAdmitOne) {
  // Fifty rounds with fresh IDs give the race many chances to interleave.
  for (int round = 0; round < 50; ++round) {
    const std::string id = "race" + std::to_string(round);
    constexpr int kSubmitters = 4;
    std::atomic<int> ready{0};
    std::vector<std::string> won(kSubmitters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kSubmitters; ++i) {
      threads.emplace_back([&, i] {
        // Spin barrier: each thread counts itself in and busy-waits until all four are ready, so
        // the Enqueue calls start as close together as possible.
        ++ready;
        while (ready < kSubmitters) {
        }
        auto task = store_.Enqueue(submission(id, "prompt " + std::to_string(i)));
        if (task) {
          // Each prompt is distinct and never empty, so a non-empty slot marks a winner and tells
          // whose content must be on disk.
          won[i] = task->prompt;
        } else {
          EXPECT_EQ(task.error().message(), "task already exists");
        }
      });
    }
    for (auto& t : threads) t.join();
    int winners = 0;
    std::string prompt;
    for (const auto& w : won) {
      if (!w.empty()) ++winners, prompt = w;
    }
    ASSERT_EQ(winners, 1) << id;
    // The stored prompt must be the winner's, which shows that no loser overwrote the file after
    // the winner created it.
    EXPECT_EQ(readTask(path(kPending, id), id)->stringMember("prompt"), prompt) << id;
  }
  EXPECT_FALSE(anyTemporary());
}

using Claim = StoreTest;

// Claims repeat until ClaimNext returns an empty optional, and the test records the order.
TEST_F(Claim, OldestFirstThenByFileName) {
  put(kPending, "c", taskJson("c", "2025-01-01T00:00:02Z"));
  put(kPending, "b", taskJson("b", "2025-01-01T00:00:01Z"));
  put(kPending, "a", taskJson("a", "2025-01-01T00:00:02Z"));
  // z has an unparsable time and y has none; both sort ahead of every real time and tie on file
  // name, so y comes before z.
  put(kPending, "z", taskJson("z", "not a time"));
  put(kPending, "y", taskJson("y"));
  put(kPending, "x", taskJson("x", "2025-01-01T02:00:00+03:00"));  // 23:00 the day before
  std::vector<std::string> order;
  base::CancelToken token;
  for (;;) {
    auto claimed = store_.ClaimNext(token);
    ASSERT_TRUE(claimed) << claimed.error().message();
    if (!*claimed) break;
    order.push_back((*claimed)->stringMember("id"));
  }
  // Traced: y and z come first as timeless, then x, whose offset time is earlier than every other,
  // then b at one second, then a and c, which share a time and fall back to file-name order.
  EXPECT_EQ(order, (std::vector<std::string>{"y", "z", "x", "b", "a", "c"}));
  EXPECT_TRUE(names(kPending).empty());
  EXPECT_EQ(names(kWorking).size(), 6u);
  EXPECT_FALSE(anyTemporary());
}

TEST_F(Claim, WritesTheWorkingDocumentKeepingUnknownMembers) {
  // The unknown member, with a number written as 1.50, must come back as the same raw text, so
  // claiming rewrites the file without reformatting members it does not know.
  put(kPending, "t1",
      taskJson("t1", "2025-01-01T00:00:00Z", R"(,"reviewer":{"name":"Ann","score":1.50})"));
  auto claimed = store_.ClaimNext(base::CancelToken());
  ASSERT_TRUE(claimed && *claimed);
  const TaskDocument& doc = **claimed;
  EXPECT_EQ(doc.stringMember("status"), "working");
  EXPECT_TRUE(base::parseTimestamp(doc.stringMember("startedAt")));
  ASSERT_NE(doc.find("reviewer"), nullptr);
  EXPECT_EQ(*doc.find("reviewer"), R"({"name":"Ann","score":1.50})");
  // Decoding the compact text yields the agentStatus that the claim added: the task ID, the
  // working state and a fixed message.
  auto status = decodeTask(*base::json::parse(doc.compactText()))->agentStatus;
  ASSERT_TRUE(status);
  EXPECT_EQ(status->taskId, "t1");
  EXPECT_EQ(status->status, "working");
  EXPECT_EQ(status->message, "The coding agent is applying visual feedback");
  // storedText is exactly what went to disk, so the document and the file can be compared
  // directly.
  EXPECT_EQ(slurp(path(kWorking, "t1")), doc.storedText());
  EXPECT_FALSE(exists(kPending, "t1"));
}

// Entries that cannot be tasks are passed over without error and left in place: a name that is not
// a valid ID, a non-.json file, a temporary file, and a directory whose name ends in .json.
TEST_F(Claim, IgnoresEntriesThatCannotBeTasks) {
  put(kPending, "bad.name", taskJson("bad.name"));
  spit(store_.root() + "/pending/notes.txt", "hello");
  spit(store_.root() + "/pending/.markwright-123.tmp", "{");
  fs::create_directory(store_.root() + "/pending/dir.json");
  auto claimed = store_.ClaimNext(base::CancelToken());
  ASSERT_TRUE(claimed) << claimed.error().message();
  EXPECT_FALSE(*claimed);
  EXPECT_EQ(names(kPending), (std::set<std::string>{".markwright-123.tmp", "bad.name.json",
                                                    "dir.json", "notes.txt"}));
}

// A pending .json file with a valid ID name that cannot be read as a matching task makes ClaimNext
// fail outright rather than skip to the good task; once that file is removed, the good task is
// claimed.
TEST_F(Claim, AFaultyPendingFileBlocksEveryClaim) {
  const std::string p = path(kPending, "bad");
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {"invalid JSON", [&] { spit(p, "{not json"); }, "invalid task " + p + ": "},
      {"array", [&] { spit(p, "[1]"); },
       "invalid task " + p + ": expected a JSON object, found an array"},
      {"id differs", [&] { spit(p, taskJson("other")); }, "task ID does not match filename: " + p},
      {"version string", [&] { spit(p, R"({"id":"bad","version":"1"})"); },
       "task ID does not match filename: " + p},
      {"symbolic link",
       [&] {
         // The link points at a well-formed task outside the store, so the only thing refused is
         // the link itself.
         spit(project_ / "target.json", taskJson("bad"));
         fs::create_symlink(project_ / "target.json", p);
       },
       "task is not a regular file: " + p},
      {"fifo", [&] { ::mkfifo(p.c_str(), 0600); }, "task is not a regular file: " + p},
  };
  put(kPending, "good", taskJson("good", "2025-01-01T00:00:00Z"));
  for (const auto& c : cases) {
    c.make();
    auto claimed = store_.ClaimNext(base::CancelToken());
    ASSERT_FALSE(claimed) << c.name;
    EXPECT_TRUE(claimed.error().message().starts_with(c.error))
        << c.name << ": " << claimed.error().message();
    EXPECT_TRUE(exists(kPending, "good")) << c.name;
    EXPECT_TRUE(names(kWorking).empty()) << c.name;
    // Each case removes its file, so the next case starts from a pending directory holding only
    // the good task.
    fs::remove(p);
  }
  auto claimed = store_.ClaimNext(base::CancelToken());
  ASSERT_TRUE(claimed && *claimed);
  EXPECT_EQ((*claimed)->stringMember("id"), "good");
}

// A pending file whose ID already has a working, completed or failed file is neither claimed nor
// removed, and ClaimNext reports nothing to do rather than an error.
TEST_F(Claim, SkipsIdsAlreadyInALaterState) {
  for (const auto state : {kWorking, kCompleted, kFailed}) {
    const std::string id = "in-" + std::string(state);
    put(kPending, id, taskJson(id));
    put(state, id, taskJson(id));
  }
  auto claimed = store_.ClaimNext(base::CancelToken());
  ASSERT_TRUE(claimed);
  EXPECT_FALSE(*claimed);
  EXPECT_EQ(names(kPending).size(), 3u);
}

// A token cancelled before the call makes ClaimNext fail with cancelled before anything moves.
TEST_F(Claim, CancelledTokenChangesNothing) {
  put(kPending, "t1", taskJson("t1"));
  base::CancelToken token;
  token.cancel();
  auto claimed = store_.ClaimNext(token);
  ASSERT_FALSE(claimed);
  EXPECT_TRUE(claimed.error().is(base::Cond::cancelled));
  EXPECT_TRUE(exists(kPending, "t1"));
  EXPECT_TRUE(names(kWorking).empty());
}

// Six threads drain 200 tasks that share one creation time; every ID must be claimed exactly once,
// and every working file must still decode as its own task.
TEST_F(Claim, ManyClaimersTakeEachTaskExactlyOnce) {
  constexpr int kTasks = 200, kClaimers = 6;
  for (int i = 0; i < kTasks; ++i) {
    const std::string id = "t" + std::to_string(i);
    put(kPending, id, taskJson(id, "2025-01-01T00:00:00Z"));
  }
  std::mutex mu;
  std::map<std::string, int> claims;  // guarded by mu
  std::vector<std::thread> threads;
  for (int c = 0; c < kClaimers; ++c) {
    threads.emplace_back([&] {
      for (;;) {
        auto claimed = store_.ClaimNext(base::CancelToken());
        ASSERT_TRUE(claimed) << claimed.error().message();
        if (!*claimed) return;
        std::lock_guard lock(mu);
        ++claims[(*claimed)->stringMember("id")];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(claims.size(), static_cast<std::size_t>(kTasks));
  for (const auto& [id, n] : claims) EXPECT_EQ(n, 1) << id;
  EXPECT_TRUE(names(kPending).empty());
  EXPECT_EQ(names(kWorking).size(), static_cast<std::size_t>(kTasks));
  for (const auto& name : names(kWorking)) {
    // Strips the five-character .json suffix to recover the ID.
    const std::string id = name.substr(0, name.size() - 5);
    EXPECT_TRUE(readTask(path(kWorking, id), id)) << name;
  }
  EXPECT_FALSE(anyTemporary());
}

// A task claimed and finished while a second claimer is between its checks:
// the task is claimed once, ends completed, and no working file comes back.
TEST_F(Claim, FinishRacingAClaimNeverResurrectsTheTask) {
  for (int round = 0; round < 100; ++round) {
    const std::string id = "r" + std::to_string(round);
    put(kPending, id, taskJson(id));
    std::atomic<int> claimedBy{0};
    std::atomic<bool> finished{false};
    auto claimer = [&] {
      auto claimed = store_.ClaimNext(base::CancelToken());
      ASSERT_TRUE(claimed) << claimed.error().message();
      if (*claimed) {
        ++claimedBy;
        // Finish runs right after the claim, inside the winning thread, so it can overlap the
        // other thread's ClaimNext.
        ASSERT_TRUE(store_.Finish(id, kCompleted, "done", {}));
        finished = true;
      }
    };
    std::thread a(claimer), b(claimer);
    a.join();
    b.join();
    EXPECT_EQ(claimedBy, 1) << id;
    EXPECT_TRUE(finished);
    EXPECT_TRUE(exists(kCompleted, id)) << id;
    EXPECT_FALSE(exists(kWorking, id)) << id;
    EXPECT_FALSE(exists(kPending, id)) << id;
  }
}

using Update = StoreTest;

TEST_F(Update, ProgressAndFinishKeepEverythingElse) {
  // An empty creation time plus an extra member set up a document that every later step must carry
  // through unchanged.
  put(kPending, "t1", taskJson("t1", "", R"(,"reviewer":"Ann")"));
  ASSERT_TRUE(store_.ClaimNext(base::CancelToken()));
  // The progress message is stored with < and > escaped, like the prompt.
  ASSERT_TRUE(store_.Progress("t1", "halfway <there>"));
  auto working = readTask(path(kWorking, "t1"), "t1");
  ASSERT_TRUE(working);
  const std::string status = *working->find("agentStatus");
  EXPECT_NE(status.find(R"("message":"halfway \u003cthere\u003e")"), std::string::npos) << status;
  // An empty progress message drops the message member from agentStatus rather than storing an
  // empty string.
  ASSERT_TRUE(store_.Progress("t1", ""));
  working = readTask(path(kWorking, "t1"), "t1");
  EXPECT_EQ(working->find("agentStatus")->find("message"), std::string::npos);

  // Finish keeps the result exactly, surrounding spaces included, writes empty changed files as
  // [], carries over the agentStatus from the last Progress, and keeps the unknown member's raw
  // text, quotes included.
  ASSERT_TRUE(store_.Finish("t1", kCompleted, "  all done  ", {}));
  EXPECT_FALSE(exists(kWorking, "t1"));
  auto done = readTask(path(kCompleted, "t1"), "t1");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->stringMember("status"), "completed");
  EXPECT_EQ(done->stringMember("result"), "  all done  ");
  EXPECT_EQ(*done->find("changedFiles"), "[]");
  EXPECT_EQ(*done->find("agentStatus"), *working->find("agentStatus"));
  EXPECT_EQ(*done->find("reviewer"), "\"Ann\"");
  EXPECT_TRUE(base::parseTimestamp(done->stringMember("completedAt")));
  std::vector<std::string> keys;
  for (const auto& [name, value] : done->members()) keys.push_back(name);
  // The members of the finished document come out sorted by name.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(slurp(path(kCompleted, "t1")), done->storedText());
  EXPECT_FALSE(anyTemporary());
}

TEST_F(Update, FailKeepsTheChangedFilesInOrder) {
  // The file is placed straight into working, so Finish needs only a working file, not an earlier
  // ClaimNext; the changed files keep the caller's order, b before a.
  put(kWorking, "t2", taskJson("t2"));
  ASSERT_TRUE(store_.Finish("t2", kFailed, "could not", {"src/b.ts", "src/a.ts"}));
  EXPECT_EQ(*readTask(path(kFailed, "t2"), "t2")->find("changedFiles"),
            R"(["src/b.ts","src/a.ts"])");
}

// Each refusal must leave every file in the store byte-identical. A pending task has no working
// file, so Progress and Finish fail on lstat. The ID done exists in both working and completed,
// and the completed copy makes both calls refuse.
TEST_F(Update, RefusalsTouchNothing) {
  put(kPending, "queued", taskJson("queued"));
  put(kWorking, "w", taskJson("w"));
  put(kCompleted, "done", taskJson("done"));
  put(kWorking, "done", taskJson("done"));
  // The expected errors name the working path that a pending task lacks.
  const std::string missing = path(kWorking, "queued");
  struct Case {
    std::string name;
    std::function<base::Status()> run;
    std::string error;
  } cases[] = {
      {"progress on pending", [&] { return store_.Progress("queued", "m"); },
       "read claimed task queued: lstat " + missing + ": no such file or directory"},
      {"finish on pending", [&] { return store_.Finish("queued", kCompleted, "r", {}); },
       "read claimed task queued: lstat " + missing + ": no such file or directory"},
      {"progress bad id", [&] { return store_.Progress("../w", "m"); }, "invalid task ID"},
      {"finish bad id", [&] { return store_.Finish("a/b", kCompleted, "r", {}); },
       "invalid task ID"},
      {"finish to working", [&] { return store_.Finish("w", kWorking, "r", {}); },
       "final task state must be completed or failed"},
      {"finish to pending", [&] { return store_.Finish("w", kPending, "r", {}); },
       "final task state must be completed or failed"},
      {"progress on final", [&] { return store_.Progress("done", "m"); },
       "task done already has a final result"},
      {"finish twice", [&] { return store_.Finish("done", kFailed, "r", {}); },
       "task done already has a final result"},
  };
  // Maps each regular file under the store root to its contents, so any write, move or deletion
  // shows up as a difference.
  const auto snapshot = [&] {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(store_.root())) {
      if (e.is_regular_file()) files[e.path().string()] = slurp(e.path().string());
    }
    return files;
  };
  const auto before = snapshot();
  for (const auto& c : cases) {
    auto result = c.run();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.error) << c.name;
    EXPECT_EQ(snapshot(), before) << c.name;
  }
}

using ScanTest = StoreTest;

// Scan keys each entry by the id inside the file, not by the file name, and keeps the latest state
// when an ID appears in several. Files that fail to parse, carry a bad ID or a wrong-typed member,
// and temporary files, are left out without failing the scan. A symbolic link in a state directory
// is read through rather than refused.
TEST_F(ScanTest, ReportsEachTaskInItsLatestState) {
  put(kPending, "p", taskJson("p"));
  put(kPending, "both", taskJson("both"));
  put(kWorking, "both", taskJson("both"));
  put(kCompleted, "file-name", taskJson("inner-id"));
  put(kFailed, "broken", "{oops");
  put(kFailed, "badid", taskJson("../x"));
  put(kFailed, "wrongtype", R"({"id":"wrongtype","version":"1"})");
  spit(store_.root() + "/pending/.markwright-1.tmp", taskJson("tmp"));
  spit(project_ / "outside.json", taskJson("linked"));
  fs::create_symlink(project_ / "outside.json", path(kWorking, "linked"));
  auto scan = store_.Scan();
  ASSERT_TRUE(scan) << scan.error().message();
  std::map<std::string, std::string> states;
  for (const auto& [id, entry] : *scan) states[id] = entry.state;
  EXPECT_EQ(states, (std::map<std::string, std::string>{{"p", "pending"},
                                                        {"both", "working"},
                                                        {"inner-id", "completed"},
                                                        {"linked", "working"}}));
}

// Large and deeply nested files are read like any other; nesting beyond what
// the reader accepts makes a file that does not decode, which the scan skips
// and a claim reports.
TEST_F(ScanTest, HugeAndDeepFiles) {
  const std::string big(20 * 1024 * 1024, 'x');
  put(kPending, "big", taskJson("big", "", ",\"note\":\"" + big + "\""));
  // 5000 nested arrays is within what the reader accepts, so both files appear in the scan.
  put(kWorking, "deep",
      taskJson("deep", "", ",\"selections\":" + std::string(5000, '[') + std::string(5000, ']')));
  auto scan = store_.Scan();
  ASSERT_TRUE(scan) << scan.error().message();
  EXPECT_EQ(scan->size(), 2u);
  auto claimed = store_.ClaimNext(base::CancelToken());
  ASSERT_TRUE(claimed && *claimed);
  // The 20 MiB member is read whole; its raw text is two characters longer than the string because
  // it keeps the quotes.
  EXPECT_EQ((*claimed)->find("note")->size(), big.size() + 2);

  // 20000 levels is past the reader's limit: Scan drops the file silently, while ClaimNext fails
  // on it, as it does with any faulty pending file.
  put(kPending, "deeper",
      taskJson("deeper", "", ",\"x\":" + std::string(20000, '[') + std::string(20000, ']')));
  scan = store_.Scan();
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->count("deeper"), 0u);
  auto refused = store_.ClaimNext(base::CancelToken());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("invalid task " + path(kPending, "deeper")))
      << refused.error().message();
}

TEST_F(ScanTest, AnUnreadableFileFailsTheScan) {
  // A directory with a .json name in completed fails the whole scan with the read error, whereas
  // ClaimNext passed over such a directory in pending.
  fs::create_directory(path(kCompleted, "dir"));
  auto scan = store_.Scan();
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().message(), "read " + path(kCompleted, "dir") + ": is a directory");
}

}  // namespace
}  // namespace markwright::session
