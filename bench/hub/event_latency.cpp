// How long a page waits for the news that its task is done.
//
// One page holds a websocket to a running server. For each task:
//   1. the task is submitted through the action endpoint; the clock runs from
//      just before the request is written to the page receiving
//      "task.queued" (the hub pushes that one itself: the baseline);
//   2. it is claimed through the store, and the page's "task.status" for the
//      claim is awaited;
//   3. after a random pause of 20 to 170 ms, so that the agent finishes at
//      every phase of the 150 ms watch period alike,
//      `markwright tasks complete <id> --result ... --changed-file ...` runs
//      as an agent would; the clock runs from the process's exit (its pipes
//      closed and it was reaped) to the page receiving "task.completed".
// The finished tasks stay on disk, so the watch loop's scans grow by one
// ~20 KB task per round; --preload N puts N finished tasks there first.
//
//   hub_event_latency [--binary PATH] [--tasks N] [--preload N]
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../tasks/sample_tasks.hpp"
#include "hub_support.hpp"

namespace markwright::bench {
namespace {

void print(const char* name, const std::vector<double>& ms) {
  const Summary s = summarise(ms);
  std::printf("%-34s n=%-4zu median %8.2f ms  p99 %8.2f ms  min %8.2f ms  max %8.2f ms\n", name,
              ms.size(), s.median, s.p99, s.min, s.max);
}

std::string taskId(int n) {
  char id[32];
  std::snprintf(id, sizeof id, "latency-%04d", n);
  return id;
}

}  // namespace
}  // namespace markwright::bench

int main(int argc, char** argv) {
  using namespace markwright;
  using namespace markwright::bench;
  std::string binary = MARKWRIGHT_BIN;
  int tasks = 100;
  int preload = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--binary") binary = argv[i + 1];
    if (flag == "--tasks") tasks = std::stoi(argv[i + 1]);
    if (flag == "--preload") preload = std::stoi(argv[i + 1]);
  }
  const session::Store store = storeWithFinishedTasks(preload, "preload-");
  const std::string project = store.projectRoot();

  std::vector<double> queuedMs, completedMs, commandMs;
  {
    ServerProcess server(binary, project);
    Pages page(server.port());
    page.open(1);
    std::mt19937 rng(42);
    const base::CancelToken never;
    for (int n = 0; n < tasks; ++n) {
      const std::string id = taskId(n);
      Clock::time_point sent;
      if (const int status = postAction(server.port(), actionBody(id), &sent); status != 202) {
        throw std::runtime_error("action endpoint answered " + std::to_string(status));
      }
      const auto queued = page.waitFor("task.queued", id, 1);
      if (queued.empty()) throw std::runtime_error("no task.queued for " + id);
      queuedMs.push_back(Millis(queued.front().at - sent).count());

      auto claimed = store.ClaimNext(never);
      if (!claimed || !*claimed) throw std::runtime_error("claim of " + id + " failed");
      if (page.waitFor("task.status", id, 1).empty()) {
        throw std::runtime_error("no task.status for " + id);
      }

      std::this_thread::sleep_for(std::chrono::microseconds(20'000 + rng() % 150'000));
      const auto started = Clock::now();
      const testing::RunResult done = testing::runProgram(
          {binary, "tasks", "complete", id, "--result",
           "Increased the row gap to 16px and aligned the buttons.", "--changed-file",
           "src/components/FeatureCard.tsx", "--project-root", project});
      const auto exited = Clock::now();
      if (done.status != 0 || done.out.rfind("{\"event\":\"completed\"", 0) != 0) {
        throw std::runtime_error("tasks complete failed: " + done.err);
      }
      const auto completed = page.waitFor("task.completed", id, 1);
      if (completed.empty()) throw std::runtime_error("no task.completed for " + id);
      completedMs.push_back(Millis(completed.front().at - exited).count());
      commandMs.push_back(Millis(exited - started).count());
    }
  }

  // What one pass reads at the end of the run, timed in this process.
  std::vector<double> scanMs;
  for (int i = 0; i < 10; ++i) {
    const auto start = Clock::now();
    if (!store.Scan()) throw std::runtime_error("scan failed");
    scanMs.push_back(Millis(Clock::now() - start).count());
  }

  std::printf("finished tasks on disk: %d at the start, %d at the end\n", preload, preload + tasks);
  print("task.queued after POST (baseline)", queuedMs);
  print("task.completed after exit", completedMs);
  print("`tasks complete` run time", commandMs);
  print("Scan() of the final store", scanMs);
  const Summary q = summarise(queuedMs), c = summarise(completedMs);
  std::printf("task.completed vs task.queued: median %.0fx, p99 %.0fx\n", c.median / q.median,
              c.p99 / q.p99);
  std::printf(
      "task.completed vs a 150 ms poll at a uniform phase (median 75 ms, p99 148.5 ms): "
      "median %.2fx, p99 %.2fx\n",
      c.median / 75.0, c.p99 / 148.5);
  std::filesystem::remove_all(project);
}
