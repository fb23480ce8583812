// The runtime directory and the instance record on a real file system.
#include "instance/record.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "instance/env.hpp"
#include "instance/lease.hpp"
#include "instance/runtime_dir.hpp"
#include "instance/target_key.hpp"
#include "support/process.hpp"

namespace markwright::instance {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

unsigned modeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> temporaryFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".instance-")) out.push_back(name);
  }
  return out;
}

class RuntimeDirectory : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv env;
};

TEST_F(RuntimeDirectory, CreatesTheNamedDirectoryOwnerOnly) {
  const std::string dir = tmp / "a/b/run";
  env.set("MARKWRIGHT_RUNTIME_DIR", dir);
  auto got = runtimeDirectory();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, dir);
  EXPECT_EQ(modeOf(dir), 0700u);
}

TEST_F(RuntimeDirectory, TightensAnExistingDirectory) {
  const std::string dir = tmp / "run";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::all);
  env.set("MARKWRIGHT_RUNTIME_DIR", dir);
  ASSERT_TRUE(runtimeDirectory().has_value());
  EXPECT_EQ(modeOf(dir), 0700u);
}

TEST_F(RuntimeDirectory, DefaultIsPerUserInTheTemporaryDirectory) {
  env.set("MARKWRIGHT_RUNTIME_DIR", "");
  env.set("HOME", "abc");  // SHA-256 ba7816bf8f01cfea414140de5dae2223...
  env.set("TMPDIR", tmp.path());
  auto got = runtimeDirectory();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, tmp / "markwright-instances-ba7816bf8f01cfea");
  EXPECT_EQ(modeOf(*got), 0700u);
}

TEST_F(RuntimeDirectory, WithoutHome) {
  env.unset("MARKWRIGHT_RUNTIME_DIR");
  env.unset("HOME");
  auto got = runtimeDirectory();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "$HOME is not defined");
}

TEST_F(RuntimeDirectory, RefusesWhatIsNotARealDirectory) {
  const std::string file = tmp / "file";
  std::ofstream(file) << "x";
  const std::string real = tmp / "real";
  fs::create_directory(real);
  fs::permissions(real, fs::perms::all);
  const std::string link = tmp / "link";
  fs::create_directory_symlink(real, link);
  const std::string dangling = tmp / "dangling";
  fs::create_symlink(tmp / "nowhere", dangling);

  for (const std::string& path : {file, link, dangling}) {
    env.set("MARKWRIGHT_RUNTIME_DIR", path);
    auto got = runtimeDirectory();
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_EQ(got.error().message(), "instance runtime path must be a directory: " + path);
  }
  // The link's target was not touched.
  EXPECT_EQ(modeOf(real), 0777u);
  EXPECT_FALSE(fs::exists(tmp / "nowhere"));
}

TEST_F(RuntimeDirectory, ParentIsAFile) {
  std::ofstream(tmp / "file") << "x";
  env.set("MARKWRIGHT_RUNTIME_DIR", tmp / "file/run");
  auto got = runtimeDirectory();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "mkdir " + tmp / "file/run" + ": not a directory");
}

TEST(ListenerURL, UnspecifiedHostsBecomeLoopback) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"0.0.0.0:3100", "http://127.0.0.1:3100"},
      {"[::]:3100", "http://[::1]:3100"},
      {"[::ffff:0.0.0.0]:3100", "http://127.0.0.1:3100"},
      {"127.0.0.1:3100", "http://127.0.0.1:3100"},
      {"[::1]:3100", "http://[::1]:3100"},
      {"192.168.1.5:80", "http://192.168.1.5:80"},
      {"localhost:3100", "http://localhost:3100"},
  };
  for (const auto& c : cases) {
    auto got = listenerURL(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  for (std::string bad : {"127.0.0.1", "[::1]", "::1:80", "[::1"}) {
    EXPECT_FALSE(listenerURL(bad).has_value()) << bad;
  }
}

TEST(DecodeRecord, ReadsWhatItCan) {
  auto r = decodeRecord(R"({"TARGET":"a","Url":"b","token":"c","extra":[1]})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->target, "a");
  EXPECT_EQ(r->url, "b");
  EXPECT_EQ(r->token, "c");
  for (std::string bad : {"", "not json", "[1]", R"({"target":3})", R"({"target":"a"} x)"}) {
    EXPECT_FALSE(decodeRecord(bad).has_value()) << bad;
  }
}

class Publish : public ::testing::Test {
 protected:
  Publish() { env.set("MARKWRIGHT_RUNTIME_DIR", runtime); }

  std::unique_ptr<Lease> acquire() {
    auto lease = Acquire(Context::withTimeout(base::CancelToken(), std::chrono::seconds(20)),
                         "http://localhost:3000");
    EXPECT_TRUE(lease.has_value()) << lease.error().message();
    return lease ? std::move(*lease) : nullptr;
  }

  TempDir tmp;
  ScopedEnv env;
  const std::string runtime = tmp / "run";
  const std::string recordPath = runtime + "/" + fileBase("loopback:3000") + ".json";
};

TEST_F(Publish, WritesTheRecordOwnerOnly) {
  auto lease = acquire();
  ASSERT_TRUE(lease);
  ASSERT_TRUE(lease->Publish("0.0.0.0:3100").has_value());
  const std::string text = readText(recordPath);
  auto record = decodeRecord(text);
  ASSERT_TRUE(record.has_value()) << text;
  ASSERT_EQ(record->token.size(), 64u);
  EXPECT_EQ(record->token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(text, "{\"target\":\"loopback:3000\",\"url\":\"http://127.0.0.1:3100\",\"token\":\"" +
                      record->token + "\"}\n");
  EXPECT_EQ(modeOf(recordPath), 0600u);
  EXPECT_EQ(modeOf(runtime + "/" + fileBase("loopback:3000") + ".lock"), 0600u);
  EXPECT_TRUE(temporaryFiles(runtime).empty());
}

TEST_F(Publish, EveryLeaseHasItsOwnToken) {
  std::string first;
  {
    auto lease = acquire();
    ASSERT_TRUE(lease && lease->Publish("127.0.0.1:1").has_value());
    first = decodeRecord(readText(recordPath))->token;
  }
  auto lease = acquire();  // the record names 127.0.0.1:1, where nothing listens
  ASSERT_TRUE(lease && lease->Publish("[::]:2").has_value());
  const auto second = decodeRecord(readText(recordPath));
  EXPECT_NE(second->token, first);
  EXPECT_EQ(second->url, "http://[::1]:2");
}

TEST_F(Publish, ReplacesAnEmptyDirectoryInTheWay) {
  auto lease = acquire();
  ASSERT_TRUE(lease);
  fs::create_directory(recordPath);
  ASSERT_TRUE(lease->Publish("127.0.0.1:3100").has_value());
  EXPECT_TRUE(fs::is_regular_file(recordPath));
  EXPECT_TRUE(temporaryFiles(runtime).empty());
}

TEST_F(Publish, FailureLeavesNoTemporaryFile) {
  auto lease = acquire();
  ASSERT_TRUE(lease);
  fs::create_directories(recordPath + "/occupied");
  auto published = lease->Publish("127.0.0.1:3100");
  ASSERT_FALSE(published.has_value());
  EXPECT_EQ(published.error().message(), "remove " + recordPath + ": directory not empty");
  EXPECT_TRUE(temporaryFiles(runtime).empty());

  auto bad = lease->Publish("nowhere");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "address nowhere: missing port in address");
  EXPECT_TRUE(temporaryFiles(runtime).empty());
}

}  // namespace
}  // namespace markwright::instance
