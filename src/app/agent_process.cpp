#include "app/agent_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "base/quote.hpp"

extern char** environ;

namespace markwright::app {
namespace {

constexpr auto kKillAfter = std::chrono::seconds(5);

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// The file that a bare name means, searched on PATH. A match in a relative
// PATH entry (an empty entry means ".") is refused: the child starts in
// another directory than the launcher, so it would name a different file.
base::Result<std::string> lookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (!isExecutableFile(candidate)) continue;
    if (candidate.front() != '/') {
      return base::fail("exec: " + base::quote(name) +
                            ": cannot run executable found relative to current directory",
                        base::Cond::not_found);
    }
    return candidate;
  }
  return base::fail("exec: " + base::quote(name) + ": executable file not found in $PATH",
                    base::Cond::not_found);
}

std::string signalName(int sig) {
  const char* text = ::sigdescr_np(sig);
  std::string name = text != nullptr ? text : "signal " + std::to_string(sig);
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] + 32);
  return name;
}

base::Result<pid_t> spawn(const std::string& file, const std::vector<std::string>& argv,
                          const std::string& cwd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // Descriptors that were inherited without close-on-exec stay with us.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // Our own SIGINT and SIGTERM are blocked and read through a signalfd; the
  // agent must see them as any program would.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // Whatever we wrote so far must come before the agent's output.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, file.c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(base::posixError("start " + file, rc));
  return pid;
}

}  // namespace

base::Status runChild(const base::CancelToken& interrupt, const std::vector<std::string>& argv,
                      const std::string& cwd) {
  std::string file = argv.at(0);
  if (file.find('/') == std::string::npos) {
    auto found = lookPath(file);
    if (!found) return std::unexpected(found.error());
    file = *found;
  }
  auto started = spawn(file, argv, cwd);
  if (!started) return std::unexpected(started.error());
  const pid_t pid = *started;

  // Shared with the waiter thread and the cancel callback, which may run
  // (from the signal watcher) even after the subscription is dropped.
  struct Watch {
    std::mutex mu;
    std::condition_variable cv;
    bool exited = false;     // guarded by mu
    bool cancelled = false;  // guarded by mu
  };
  auto watch = std::make_shared<Watch>();

  // The waiter only observes the exit (WNOWAIT); reaping it here, after the
  // last kill(), keeps the pid from being reused while we may still signal it.
  std::thread waiter([watch, pid] {
    siginfo_t info;
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    std::lock_guard lock(watch->mu);
    watch->exited = true;
    watch->cv.notify_all();
  });
  auto subscription = interrupt.onCancel([watch] {
    std::lock_guard lock(watch->mu);
    watch->cancelled = true;
    watch->cv.notify_all();
  });

  bool interrupted = false;
  {
    std::unique_lock lock(watch->mu);
    watch->cv.wait(lock, [&] { return watch->exited || watch->cancelled; });
    if (!watch->exited) {
      interrupted = true;
      if (::kill(pid, SIGINT) != 0) ::kill(pid, SIGKILL);
      if (!watch->cv.wait_for(lock, kKillAfter, [&] { return watch->exited; })) {
        ::kill(pid, SIGKILL);
      }
      watch->cv.wait(lock, [&] { return watch->exited; });
    }
  }
  subscription.reset();
  waiter.join();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return base::fail("signal: " + signalName(WTERMSIG(status)));
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  if (code != 0) {
    return std::unexpected(
        base::Error("exit status " + std::to_string(code), base::Cond::exit_status, code));
  }
  if (interrupted) return std::unexpected(base::CancelToken::cancelledError());
  return {};
}

}  // namespace markwright::app
