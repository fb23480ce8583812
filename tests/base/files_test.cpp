/*
 * Checks the file helpers used to store JSON records: private temporary files, replace-by-rename
 * writes, create-only writes, reading, removal, directory creation and purely lexical path
 * arithmetic. Results come back as expected-style values whose errors carry a message and a
 * condition tested with is(). One invariant runs through the write tests: afterwards no file with
 * the .markwright- prefix is left in the directory, whether the write succeeded or failed. The
 * only exception is a writer process killed mid-write, whose leftovers must still carry the .tmp
 * suffix.
 */
#include "base/files.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/process.hpp"

namespace markwright::base {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Reads the whole file as raw bytes, with no newline translation.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates or truncates path and writes text unchanged; write errors are not checked.
void spit(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Names in dir that look like temporary files.
std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // The prefix matches the temporary-file naming asserted in the first test, so this finds what
    // the helpers leave behind.
    if (name.starts_with(".markwright-")) out.push_back(name);
  }
  return out;
}

TEST(Files, TemporaryFileIsPrivateAndNamedForNoReader) {
  TempDir dir;
  auto path = temporaryJSON(dir.path(), "{}\n");
  // ASSERT ends the test on failure, so *path below is only dereferenced after success.
  ASSERT_TRUE(path) << path.error().message();
  const std::string name = fs::path(*path).filename().string();
  EXPECT_TRUE(name.starts_with(".markwright-") && name.ends_with(".tmp")) << name;
  // Index 12 is just past the twelve-character ".markwright-" prefix; the first non-digit from
  // there must be the '.' of ".tmp". For example, ".markwright-123.tmp" has size 19 and its '.'
  // sits at index 15, which is 19 - 4.
  EXPECT_EQ(name.find_first_not_of("0123456789", 12), name.size() - 4) << name;
  struct stat st;
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // Only the owner may read and write: the permission bits masked with 0777 must equal 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(slurp(*path), "{}\n");

  // A missing parent directory makes creation fail with not_found; the directory is not created.
  auto missing = temporaryJSON(dir / "no-such-dir", "{}");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(Cond::not_found)) << missing.error().message();
}

TEST(Files, AtomicWriteCreatesAndReplacesWithoutLeftovers) {
  TempDir dir;
  const std::string target = dir / "task.json";
  ASSERT_TRUE(writeAtomicJSON(target, "old\n"));
  EXPECT_EQ(slurp(target), "old\n");
  ASSERT_TRUE(writeAtomicJSON(target, "new\n"));
  EXPECT_EQ(slurp(target), "new\n");
  // Both writes go through a temporary that is renamed over the target, so none should remain.
  EXPECT_TRUE(temporaries(dir.path()).empty());
}

TEST(Files, AtomicWriteDeletesARefusingTargetAndRenamesAgain) {
  TempDir dir;
  // Renaming a file onto a directory is refused; an empty one can be deleted.
  const std::string target = dir / "empty-dir.json";
  fs::create_directory(target);
  auto written = writeAtomicJSON(target, "fresh\n");
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(slurp(target), "fresh\n");
  // The temporary was consumed by the second rename, so none is left.
  EXPECT_TRUE(temporaries(dir.path()).empty());

  // A non-empty directory cannot be deleted: that deletion error is reported.
  const std::string full = dir / "full-dir.json";
  fs::create_directory(full);
  spit(full + "/inside", "x");
  auto refused = writeAtomicJSON(full, "fresh\n");
  ASSERT_FALSE(refused);
  // The message has the form "remove <path>: " followed by the system reason.
  EXPECT_TRUE(refused.error().message().starts_with("remove " + full + ": "))
      << refused.error().message();
  // The failed write leaves the directory and its contents untouched.
  EXPECT_EQ(slurp(full + "/inside"), "x");
  // The temporary is also removed on this failure path.
  EXPECT_TRUE(temporaries(dir.path()).empty());
}

TEST(Files, ExclusiveWriteNeverReplaces) {
  TempDir dir;
  const std::string target = dir / "a.json";
  ASSERT_TRUE(writeExclusiveJSON(target, "first\n"));
  auto second = writeExclusiveJSON(target, "second\n");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(Cond::already_exists)) << second.error().message();
  EXPECT_EQ(slurp(target), "first\n");
  EXPECT_TRUE(temporaries(dir.path()).empty());

  // A dangling symbolic link is an existing name too; nothing is created behind it.
  const std::string link = dir / "link.json";
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), link.c_str()), 0);
  EXPECT_TRUE(writeExclusiveJSON(link, "x").error().is(Cond::already_exists));
  // The link's target must still be absent, showing the writer did not follow the link to create a
  // file.
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

TEST(Files, ExclusiveWriteAdmitsExactlyOneOfManyWriters) {
  TempDir dir;
  const std::string target = dir / "race.json";
  constexpr int kWriters = 8;
  std::atomic<int> wins{0}, losses{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      // Which thread wins is not determined, so only the common "writer " prefix of the content is
      // checked below.
      auto r = writeExclusiveJSON(target, "writer " + std::to_string(i) + "\n");
      (r ? wins : losses)++;
      if (!r) {
        EXPECT_TRUE(r.error().is(Cond::already_exists)) << r.error().message();
      }
    });
  }
  for (auto& t : threads) t.join();
  // Exactly one create-only write succeeds even when all of them start concurrently.
  EXPECT_EQ(wins, 1);
  EXPECT_EQ(losses, kWriters - 1);
  EXPECT_TRUE(slurp(target).starts_with("writer "));
  EXPECT_TRUE(temporaries(dir.path()).empty());
}

// A writer killed at arbitrary moments leaves the target old or new, never
// partial; at most stray temporary files, which no reader takes for records.
TEST(Files, KilledWriterLeavesOldOrNewFile) {
  TempDir dir;
  const std::string target = dir / "task.json";
  // The two contents differ in length, so a partial or mixed file matches neither a nor b.
  const std::string a(200'000, 'a'), b(300'000, 'b');
  ASSERT_TRUE(writeAtomicJSON(target, a));
  for (int round = 0; round < 20; ++round) {
    // The child uses this pipe to report that it has already completed two writes.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child rewrites the target forever, alternating b and a, until it is killed; it never
    // returns into the test framework.
    if (pid == 0) {
      ::close(ready[0]);
      for (int i = 0;; ++i) {
        (void)writeAtomicJSON(target, i % 2 ? a : b);
        // The readiness byte is sent only once, after the second write, when i is 1.
        if (i == 1) [[maybe_unused]]
          auto n = ::write(ready[1], "r", 1);
      }
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);  // the child is writing in a loop
    ::close(ready[0]);
    ::kill(pid, SIGKILL);
    int status;
    ::waitpid(pid, &status, 0);
    // Wherever the kill landed, a reader must see one complete version.
    const std::string now = slurp(target);
    EXPECT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
  }
  // Temporaries may survive a kill, but each must keep the .tmp suffix that marks it as not a
  // record.
  for (const auto& name : temporaries(dir.path())) EXPECT_TRUE(name.ends_with(".tmp")) << name;
}

TEST(Files, ReadFileAndRemovePath) {
  TempDir dir;
  spit(dir / "x", "content");
  EXPECT_EQ(*readFile(dir / "x"), "content");
  auto missing = readFile(dir / "nope");
  ASSERT_FALSE(missing);
  // Errors read "<operation> <path>: <reason>", with the reason in lower case.
  EXPECT_EQ(missing.error().message(), "open " + (dir / "nope") + ": no such file or directory");
  EXPECT_TRUE(missing.error().is(Cond::not_found));
  // A FIFO in place of a file reads as empty instead of blocking.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(*readFile(dir / "fifo"), "");

  EXPECT_TRUE(removePath(dir / "x"));
  // Removing a missing path reports not_found rather than succeeding.
  EXPECT_TRUE(removePath(dir / "nope").error().is(Cond::not_found));
  fs::create_directory(dir / "d");
  // removePath also deletes an empty directory.
  EXPECT_TRUE(removePath(dir / "d"));
}

TEST(Files, MakeDirectoriesCreatesParents) {
  TempDir dir;
  const std::string deep = dir / "a/b/c";
  ASSERT_TRUE(makeDirectories(deep, 0755));
  EXPECT_TRUE(fs::is_directory(deep));
  // Creating an existing directory chain again succeeds.
  EXPECT_TRUE(makeDirectories(deep, 0755));
  spit(dir / "file", "x");
  // A regular file on the path blocks creation; the message begins with mkdir and the path through
  // that file.
  auto blocked = makeDirectories(dir / "file/sub", 0755);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("mkdir " + (dir / "file")))
      << blocked.error().message();
}

// The cases show the cleanPath rules: empty becomes ".", repeated and trailing slashes collapse,
// and "." elements drop. Each ".." removes the element before it. At the root a ".." is dropped,
// while in a relative path it is kept. For example, "a/../../b" goes from a, to empty, to "..",
// then to "../b".
TEST(Files, LexicalPaths) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"a/b/", "a/b"},
      {"//a//b", "/a/b"},
      {"./a/./b", "a/b"},
      {"a/../b", "b"},
      {"a/..", "."},
      {"/..", "/"},
      {"/a/../..", "/"},
      {"../a", "../a"},
      {"../../a/..", "../.."},
      {"a/../../b", "../b"},
      {"/x/y/../../z", "/z"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
  // joinPath cleans its result, so "/cwd/" joined with "../x" becomes "/x"; two empty inputs give
  // an empty string, not ".".
  EXPECT_EQ(joinPath("/cwd", "web/stop.flag"), "/cwd/web/stop.flag");
  EXPECT_EQ(joinPath("/cwd/", "../x"), "/x");
  EXPECT_EQ(joinPath("/cwd", "."), "/cwd");
  EXPECT_EQ(joinPath("", ""), "");
  // A name with no slash has "." as its directory, and a file in the root has "/".
  EXPECT_EQ(dirName("/a/b/c.json"), "/a/b");
  EXPECT_EQ(dirName("c.json"), ".");
  EXPECT_EQ(dirName("/c.json"), "/");
}

}  // namespace
}  // namespace markwright::base
