/*
 * Spawns child processes with posix_spawn, feeding stdin from a string or /dev/null and capturing
 * stdout and stderr through pipes. runProgram drains both pipes on the calling thread, with a
 * separate writer thread for stdin, then reaps the child. Background drains them on a reader
 * thread that notifies a shared condition variable so waiters can recheck the collected text, and
 * it reaps with waitpid under its mutex. Each child leads its own process group, so the Background
 * destructor can kill it along with anything it started. TempDir and logAttr are independent
 * helpers for test files and log lines.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace markwright::testing {
namespace {

// Builds the environment as a sorted map: inherited entries first, then unsetEnv removals, then
// env overrides, so a name in both lists ends up set.
std::vector<std::string> buildEnv(const RunOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& name : options.unsetEnv) env.erase(name);
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  // The pointers point into strings, which must outlive their use; the null entry ends the array
  // as posix_spawn requires.
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts argv with pipes for stdout and stderr (and stdin when text is given).
pid_t spawn(const std::vector<std::string>& argv, const RunOptions& options, int* outFd,
            int* errFd, int* inFd) {
  int outPipe[2], errPipe[2], inPipe[2] = {-1, -1};
  // O_CLOEXEC keeps the pipe ends out of the child except for the descriptors dup2 installs as 0,
  // 1 and 2.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  if (options.stdinText && ::pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdinText) {
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // In the child all signals are unblocked and SIGINT, SIGTERM and SIGPIPE are reset to default;
  // process group 0 makes the child lead a new group whose id is its pid.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<std::string> args = argv;
  std::vector<std::string> env = buildEnv(options);
  auto argp = pointers(args);
  auto envp = pointers(env);
  pid_t pid = -1;
  // posix_spawn uses argv[0] as a path without searching PATH, and it returns an error number
  // rather than setting errno.
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The parent closes its copies of the child's ends so reads see end of file once the child's
  // side is closed.
  if (inPipe[0] >= 0) ::close(inPipe[0]);
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    if (inPipe[1] >= 0) ::close(inPipe[1]);
    throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
  }
  *outFd = outPipe[0];
  *errFd = errPipe[0];
  *inFd = inPipe[1];
  return pid;
}

void decodeStatus(int wstatus, RunResult& r) {
  // Exit code 3 gives status 3 and signal 0; death by SIGKILL gives status -1 and signal 9.
  if (WIFEXITED(wstatus)) {
    r.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    r.status = -1;
    r.signal = WTERMSIG(wstatus);
  }
}

// Reads both pipes until they close, appending under mu.
void pump(int outFd, int errFd, std::mutex& mu, std::string& out, std::string& err,
          std::condition_variable* cv) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = 2;
  char buf[65536];
  // Runs until both pipes report end of file or an error; a closed fd is set to -1, which poll
  // ignores.
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      {
        std::lock_guard lock(mu);
        (i == 0 ? out : err).append(buf, static_cast<std::size_t>(n));
      }
      // Waiters are woken after each chunk so they can recheck the text.
      if (cv) cv->notify_all();
    }
  }
  if (cv) cv->notify_all();
}

std::condition_variable& backgroundCv() {
  static std::condition_variable cv;
  return cv;
}

}  // namespace

RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  int outFd, errFd, inFd;
  const pid_t pid = spawn(argv, options, &outFd, &errFd, &inFd);
  std::thread writer;
  if (inFd >= 0) {
    // Feeding stdin on its own thread while the pipes are drained keeps both sides from blocking
    // on full pipe buffers; closing inFd gives the child end of file.
    writer = std::thread([inFd, text = *options.stdinText] {
      std::size_t off = 0;
      while (off < text.size()) {
        const ssize_t n = ::write(inFd, text.data() + off, text.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::close(inFd);
    });
  }
  RunResult r;
  std::mutex mu;
  pump(outFd, errFd, mu, r.out, r.err, nullptr);
  if (writer.joinable()) writer.join();
  int wstatus = 0;
  // Reaped only after both pipes closed, so the collected output is complete; waitpid is retried
  // on EINTR.
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  decodeStatus(wstatus, r);
  return r;
}

std::string markwrightPath() {
  // A non-empty MARKWRIGHT_BIN environment variable overrides the built-in path.
  if (const char* env = std::getenv("MARKWRIGHT_BIN"); env != nullptr && *env != '\0') return env;
  return MARKWRIGHT_BIN;
}

RunResult runMarkwright(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv{markwrightPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv, options);
}

Background::Background(const std::vector<std::string>& argv, const RunOptions& options) {
  int inFd;
  pid_ = spawn(argv, options, &outFd_, &errFd_, &inFd);
  if (inFd >= 0) {
    const std::string& text = *options.stdinText;
    // Stdin is written in a single call before the reader starts, then closed.
    [[maybe_unused]] auto n = ::write(inFd, text.data(), text.size());
    ::close(inFd);
  }
  // All Background instances share one condition variable; each waiter rechecks its own predicate
  // after waking.
  reader_ = std::thread([this] { pump(outFd_, errFd_, mu_, out_, err_, &backgroundCv()); });
}

Background::~Background() {
  reap(false);
  bool running;
  {
    std::lock_guard lock(mu_);
    running = !exited_;
  }
  // The negative pid kills the whole process group created by spawn, then the child itself; the
  // blocking reap collects its status.
  if (running) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  // Joining waits for the reader to see both pipes close.
  if (reader_.joinable()) reader_.join();
}

void Background::signal(int sig) const { ::kill(pid_, sig); }

void Background::reap(bool block) {
  std::lock_guard lock(mu_);
  // exited_ keeps waitpid from being called again after a successful reap.
  if (exited_) return;
  int wstatus = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &wstatus, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    exited_ = true;
    decodeStatus(wstatus, result_);
  }
}

// done runs with mu_ held, so predicates may read out_ and err_ directly; wait_for releases the
// lock while sleeping.
bool Background::waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Poll now and then as well: the exit itself does not notify.
    backgroundCv().wait_for(lock, std::chrono::milliseconds(20));
  }
  return true;
}

bool Background::waitForErr(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor([&] { return err_.find(text) != std::string::npos; }, timeout);
}

bool Background::waitForOut(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor([&] { return out_.find(text) != std::string::npos; }, timeout);
}

std::optional<RunResult> Background::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Checks for exit every 10 ms; the reader is joined before copying so out_ and err_ hold
    // everything the child wrote.
    reap(false);
    {
      std::lock_guard lock(mu_);
      if (exited_) break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (reader_.joinable()) reader_.join();
  std::lock_guard lock(mu_);
  RunResult r = result_;
  r.out = out_;
  r.err = err_;
  return r;
}

std::string Background::err() {
  std::lock_guard lock(mu_);
  return err_;
}

std::string Background::out() {
  std::lock_guard lock(mu_);
  return out_;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "markwright-test-XXXXXX").string();
  // mkdtemp replaces the six X characters in place; canonical resolves any symlinks in the
  // temporary path.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = std::filesystem::canonical(tmpl).string();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps removal failures from throwing in a destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string logAttr(const std::string& log, const std::string& message, const std::string& key) {
  // The message must be bounded by spaces, and only the first line containing it is searched.
  const auto at = log.find(" " + message + " ");
  if (at == std::string::npos) return "";
  const auto end = log.find('\n', at);
  const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
  const auto k = line.find(" " + key + "=");
  if (k == std::string::npos) return "";
  // start skips the leading space and the equals sign: for key path in ' path="a b"' it lands on
  // the opening quote, giving a b.
  const auto start = k + key.size() + 2;
  if (start < line.size() && line[start] == '"') {
    std::string out;
    for (std::size_t i = start + 1; i < line.size() && line[i] != '"'; ++i) {
      // A backslash makes the next character literal, so a quoted value holding a backslash before
      // a quote keeps that quote.
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      out += line[i];
    }
    return out;
  }
  const auto stop = line.find(' ', start);
  // Unquoted values end at the next space or at the end of the line.
  return line.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
}

}  // namespace markwright::testing
