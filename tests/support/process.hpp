// Running the built markwright binary (or any program) from tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace markwright::testing {

struct RunOptions {
  std::string cwd;                                // empty: the test's own
  std::map<std::string, std::string> env;         // added to (or replacing) the environment
  std::vector<std::string> unsetEnv;              // removed from the environment
  std::optional<std::string> stdinText;           // nothing: /dev/null
};

struct RunResult {
  int status = -1;       // exit status, or -1 when ended by a signal
  int signal = 0;        // the signal that ended it, if any
  std::string out;       // standard output
  std::string err;       // standard error
};

// Runs a program to completion (argv[0] is the path) and collects its output.
RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

// The built markwright executable.
std::string markwrightPath();

// Runs markwright with the given arguments.
RunResult runMarkwright(const std::vector<std::string>& args, const RunOptions& options = {});

// A program running in the background whose standard output and error are
// collected as they arrive. The destructor kills it (SIGKILL) if it still runs.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const RunOptions& options = {});
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;

  // Waits until the collected standard error (or output) holds text; returns
  // false after the timeout or when the process ended without it.
  bool waitForErr(const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool waitForOut(const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Waits for the exit; nullopt after the timeout.
  std::optional<RunResult> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  std::string err();
  std::string out();

 private:
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  void reap(bool block);

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::mutex mu_;
  std::string out_;     // guarded by mu_
  std::string err_;     // guarded by mu_
  bool exited_ = false; // guarded by mu_
  RunResult result_;    // guarded by mu_
  std::thread reader_;
};

// A fresh temporary directory, removed with its contents by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The value of attribute key in the log line that holds message, or empty.
std::string logAttr(const std::string& log, const std::string& message, const std::string& key);

}  // namespace markwright::testing
