// CPU used by an idle server: no page connected, no agent, nothing changing,
// only the watch loop rescanning the task files every 150 ms and rewriting
// the heartbeat every second. Measured for a project holding 0, 100 and
// 1,000 finished tasks of the sample kind (~20 KB each); the 0-task figure
// is the baseline.
//
// For each count the server is started, left 2 s to settle (first scan,
// page cache), and its CPU time is read from /proc before and after the
// window: utime + stime of /proc/<pid>/stat (10 ms ticks), and the run time
// of its threads in /proc/<pid>/task/*/schedstat (nanoseconds). A Scan() of
// the same store, timed in this process, shows what one pass costs; the
// passes the server ran in the window are counted by watching the pending
// directory, which every pass opens once, with inotify.
//
//   hub_watch_cpu [--binary PATH] [--seconds S] [--rounds R] [--counts 0,100,1000]
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../tasks/sample_tasks.hpp"
#include "hub_support.hpp"

namespace markwright::bench {
namespace {

// Counts the openings of one directory while it lives. Each IN_OPEN is
// followed by its IN_CLOSE_NOWRITE, so no two queued events are alike and
// the kernel merges none of them.
class OpenCounter {
 public:
  explicit OpenCounter(const std::string& dir) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN | IN_CLOSE_NOWRITE) < 0) {
      throw std::runtime_error("inotify on " + dir);
    }
    thread_ = std::thread([this] {
      alignas(inotify_event) char buf[4096];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        for (ssize_t at = 0; at < n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
          if ((e->mask & IN_OPEN) && (e->mask & IN_ISDIR)) ++opens_;
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
      }
    });
  }
  ~OpenCounter() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  long opens() const { return opens_; }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<long> opens_{0};
  std::thread thread_;
};

struct Row {
  std::vector<double> ticksPct, schedPct, passesPerSecond, cpuMsPerPass;
  double scanMs = 0;
  double megabytes = 0;
};

double directoryMegabytes(const std::string& dir) {
  std::uintmax_t bytes = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) bytes += e.file_size();
  }
  return static_cast<double>(bytes) / 1e6;
}

}  // namespace
}  // namespace markwright::bench

int main(int argc, char** argv) {
  using namespace markwright;
  using namespace markwright::bench;
  std::string binary = MARKWRIGHT_BIN;
  double seconds = 10;
  int rounds = 1;
  std::vector<int> counts = {0, 100, 1000};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--binary") binary = argv[i + 1];
    if (flag == "--seconds") seconds = std::stod(argv[i + 1]);
    if (flag == "--rounds") rounds = std::stoi(argv[i + 1]);
    if (flag == "--counts") {
      counts.clear();
      std::istringstream list(argv[i + 1]);
      for (std::string c; std::getline(list, c, ',');) counts.push_back(std::stoi(c));
    }
  }

  // One project per count, filled once.
  std::map<int, std::string> projects;
  std::map<int, Row> rows;
  for (int count : counts) {
    const session::Store store = storeWithFinishedTasks(count, "finished-");
    projects[count] = store.projectRoot();
    Row& row = rows[count];
    row.megabytes = directoryMegabytes(store.root());
    std::vector<double> scans;
    for (int i = 0; i < 5; ++i) {
      const auto start = Clock::now();
      if (!store.Scan()) throw std::runtime_error("scan failed");
      scans.push_back(Millis(Clock::now() - start).count());
    }
    row.scanMs = summarise(scans).median;
  }

  // Rounds go over every count in turn, so that a burst of load from
  // elsewhere on the machine spreads over all of them.
  for (int round = 0; round < rounds; ++round) {
    for (int count : counts) {
      ServerProcess server(binary, projects[count]);
      OpenCounter passes(projects[count] + "/.codex/tasks/pending");
      std::this_thread::sleep_for(std::chrono::seconds(2));
      const long passesBefore = passes.opens();
      const CpuTime before = cpuTime(server.pid());
      const auto start = Clock::now();
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      const CpuTime after = cpuTime(server.pid());
      const long ran = passes.opens() - passesBefore;
      const double wall = std::chrono::duration<double>(Clock::now() - start).count();
      Row& row = rows[count];
      row.ticksPct.push_back(100 * (after.ticks - before.ticks) / wall);
      row.schedPct.push_back(100 * (after.sched - before.sched) / wall);
      row.passesPerSecond.push_back(static_cast<double>(ran) / wall);
      row.cpuMsPerPass.push_back(ran > 0 ? 1000 * (after.sched - before.sched) / ran : 0.0);
      std::fprintf(stderr,
                   "round %d, %d tasks: %.2f%% (stat) %.3f%% (schedstat), %.2f passes/s, "
                   "%.2f CPU ms a pass\n",
                   round + 1, count, row.ticksPct.back(), row.schedPct.back(),
                   row.passesPerSecond.back(), row.cpuMsPerPass.back());
    }
  }

  const double baseTicks = summarise(rows[counts.front()].ticksPct).median;
  const double baseSched = summarise(rows[counts.front()].schedPct).median;
  std::printf("%d s window, %d round(s), median over rounds; ratios against %d tasks\n",
              static_cast<int>(seconds), rounds, counts.front());
  std::printf("%8s %9s %12s %9s %14s %9s %14s %10s %12s\n", "tasks", "MB", "Scan() ms", "stat %",
              "vs baseline", "sched %", "vs baseline", "passes/s", "CPU ms/pass");
  for (int count : counts) {
    const Row& row = rows[count];
    const double ticks = summarise(row.ticksPct).median;
    const double sched = summarise(row.schedPct).median;
    std::printf("%8d %9.1f %12.2f %9.2f %13.1fx %9.3f %13.1fx %10.2f %12.2f\n", count,
                row.megabytes, row.scanMs, ticks, baseTicks > 0 ? ticks / baseTicks : 0.0, sched,
                baseSched > 0 ? sched / baseSched : 0.0, summarise(row.passesPerSecond).median,
                summarise(row.cpuMsPerPass).median);
  }
  for (const auto& [count, dir] : projects) std::filesystem::remove_all(dir);
}
