// Time from a task file appearing in pending to a waiting agent having it.
//
//   binary   `markwright tasks next --wait` already waiting in its own process;
//            the clock stops when its "task" line arrives on the pipe.
//   library  Next() (file watcher on) waiting on a thread of this process.
//   timer    next() with the watcher off: the 250 ms timer alone, the
//            baseline the watcher is there to beat.
//
// A fresh heartbeat is kept by a thread, as a running server would.
//
//   claim_latency [--binary PATH] [--tasks N]
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.hpp"
#include "base/timestamp.hpp"
#include "sample_tasks.hpp"
#include "session/heartbeat.hpp"
#include "session/wait.hpp"

namespace markwright::bench {
namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

struct Summary {
  double median, p99, mean;
};

Summary summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  const auto at = [&](double q) { return v[static_cast<std::size_t>(q * (v.size() - 1) + 0.5)]; };
  return {at(0.5), at(0.99), sum / v.size()};
}

bool watching(pid_t pid) {
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code rc;
    if (std::filesystem::read_symlink(e.path(), rc).string() == "anon_inode:inotify") return true;
  }
  return false;
}

// One waiting process per task; returns microseconds from enqueue to line.
double binaryOnce(const std::string& binary, const session::Store& store, int n) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> args = {binary,   "tasks",          "next",
                                   "--wait", "--project-root", store.projectRoot()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    std::abort();
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  while (!watching(pid)) std::this_thread::sleep_for(std::chrono::microseconds(200));

  const auto start = Clock::now();
  if (!store.Enqueue(samplePlan("bin-" + std::to_string(n)))) std::abort();
  std::string line;
  char buf[65536];
  while (line.find('\n') == std::string::npos) {
    const ssize_t got = ::read(out[0], buf, sizeof buf);
    if (got <= 0) std::abort();
    line.append(buf, static_cast<std::size_t>(got));
  }
  const double us = Micros(Clock::now() - start).count();
  ::close(out[0]);
  int status;
  ::waitpid(pid, &status, 0);
  if (line.rfind("{\"event\":\"task\"", 0) != 0) std::abort();
  return us;
}

// A waiter on a thread of this process; the task is queued after a random
// delay so that the timer's phase is spread evenly.
double inProcessOnce(const session::Store& store, bool watch, int n, std::mt19937& rng) {
  auto waiter = std::async(std::launch::async, [&] {
    auto got = session::next(store, base::CancelToken(), true, "", watch);
    if (!got || !*got) std::abort();
    return Clock::now();
  });
  std::this_thread::sleep_for(std::chrono::microseconds(20'000 + rng() % 250'000));
  const auto start = Clock::now();
  if (!store.Enqueue(samplePlan((watch ? "lib-" : "timer-") + std::to_string(n)))) std::abort();
  return Micros(waiter.get() - start).count();
}

void print(const char* name, const std::vector<double>& v) {
  const Summary s = summarise(v);
  std::printf("%-8s n=%-4zu median %9.0f us   p99 %9.0f us   mean %9.0f us\n", name, v.size(),
              s.median, s.p99, s.mean);
}

}  // namespace
}  // namespace markwright::bench

int main(int argc, char** argv) {
  using namespace markwright;
  std::string binary = MARKWRIGHT_BIN;
  int tasks = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--binary") binary = argv[i + 1];
    if (flag == "--tasks") tasks = std::stoi(argv[i + 1]);
  }
  const std::string project = bench::makeTempDir();
  auto store = session::NewStore(project);
  base::CancelToken stop;
  std::thread heartbeat([&] {
    do {
      const std::string t = base::nowTimestamp();
      (void)session::WriteServerState(*store, ::getpid(), "http://localhost:3100", t, t);
    } while (!stop.waitFor(std::chrono::milliseconds(500)));
  });

  std::mt19937 rng(42);
  std::vector<double> binaryUs, libraryUs, timerUs;
  for (int i = 0; i < tasks; ++i) binaryUs.push_back(bench::binaryOnce(binary, *store, i));
  for (int i = 0; i < tasks; ++i) libraryUs.push_back(bench::inProcessOnce(*store, true, i, rng));
  for (int i = 0; i < std::max(tasks / 4, 10); ++i) {
    timerUs.push_back(bench::inProcessOnce(*store, false, i, rng));
  }
  stop.cancel();
  heartbeat.join();

  bench::print("binary", binaryUs);
  bench::print("library", libraryUs);
  bench::print("timer", timerUs);
  const double base = bench::summarise(timerUs).median;
  std::printf("median vs timer-only baseline: binary %.3fx, library %.3fx\n",
              bench::summarise(binaryUs).median / base, bench::summarise(libraryUs).median / base);
  std::filesystem::remove_all(project);
}
