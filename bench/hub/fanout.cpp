// Many open pages: the server's memory and how long a broadcast takes to
// reach all of them.
//
//   1. Server started on a project holding P finished tasks (--preload,
//      default 0); VmRSS read after 1 s (idle).
//   2. One page opens its websocket; B submissions go to the action endpoint
//      one after another, each timed from just before the request is written
//      to the page receiving its "task.queued" (the one-page baseline).
//      VmRSS read again. The pending tasks these submissions left are then
//      deleted (which gives no event), so the store holds only the P
//      finished tasks of --preload again.
//   3. N - 1 more pages open one after another (N in all; timed until the
//      last has its snapshot); VmRSS read after 1 s. B more submissions; for
//      each, the time until the first and until the last of the N pages
//      received "task.queued", and a check that every page received it.
// All pages are read by one thread of this process, on the same two cores
// as the server, so the spread from first to last includes the client's own
// work of reading N messages.
//
//   hub_fanout [--binary PATH] [--pages N] [--broadcasts B] [--preload P]
#include <cstdio>
#include <filesystem>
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
  std::printf("%-36s n=%-3zu median %7.2f ms  p99 %7.2f ms  max %7.2f ms\n", name, ms.size(),
              s.median, s.p99, s.max);
}

// VmRSS after a moment of quiet: the median of five readings 100 ms apart.
long settledRss(pid_t pid) {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::vector<double> v;
  for (int i = 0; i < 5; ++i) {
    v.push_back(static_cast<double>(rssKiB(pid)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return static_cast<long>(summarise(v).median);
}

}  // namespace
}  // namespace markwright::bench

int main(int argc, char** argv) {
  using namespace markwright;
  using namespace markwright::bench;
  std::string binary = MARKWRIGHT_BIN;
  std::size_t pages = 200;
  int broadcasts = 50;
  int preload = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--binary") binary = argv[i + 1];
    if (flag == "--pages") pages = std::stoul(argv[i + 1]);
    if (flag == "--broadcasts") broadcasts = std::stoi(argv[i + 1]);
    if (flag == "--preload") preload = std::stoi(argv[i + 1]);
  }
  const session::Store store = storeWithFinishedTasks(preload, "finished-");
  const std::string project = store.projectRoot();
  std::vector<double> oneMs, firstMs, lastMs;
  long idleKiB = 0, onePageKiB = 0, allPagesKiB = 0;
  double openMs = 0;
  int complete = 0;
  {
    ServerProcess server(binary, project);
    idleKiB = settledRss(server.pid());
    Pages open(server.port());
    open.open(1);
    const auto submit = [&](const std::string& id) {
      Clock::time_point sent;
      if (const int status = postAction(server.port(), actionBody(id), &sent); status != 202) {
        throw std::runtime_error("action endpoint answered " + std::to_string(status));
      }
      return sent;
    };
    for (int b = 0; b < broadcasts; ++b) {
      const std::string id = "one-page-" + std::to_string(b);
      const auto sent = submit(id);
      const auto got = open.waitFor("task.queued", id, 1);
      if (got.empty()) throw std::runtime_error("no task.queued for " + id);
      oneMs.push_back(Millis(got.front().at - sent).count());
    }
    onePageKiB = settledRss(server.pid());
    for (const auto& e : std::filesystem::directory_iterator(store.root() + "/pending")) {
      std::filesystem::remove(e.path());
    }

    const auto opening = Clock::now();
    open.open(pages - 1, std::chrono::minutes(5));
    openMs = Millis(Clock::now() - opening).count();
    allPagesKiB = settledRss(server.pid());
    for (int b = 0; b < broadcasts; ++b) {
      const std::string id = "all-pages-" + std::to_string(b);
      const auto sent = submit(id);
      const auto got = open.waitFor("task.queued", id, pages);
      if (got.empty()) throw std::runtime_error("no task.queued for " + id);
      if (got.size() == pages) ++complete;
      firstMs.push_back(Millis(got.front().at - sent).count());
      lastMs.push_back(Millis(got.back().at - sent).count());
    }
  }
  std::filesystem::remove_all(project);

  std::printf("finished tasks on disk: %d\n", preload);
  std::printf("VmRSS idle (no page)  %8ld KiB  1.00x\n", idleKiB);
  std::printf("VmRSS with 1 page     %8ld KiB  %.2fx\n", onePageKiB,
              static_cast<double>(onePageKiB) / static_cast<double>(idleKiB));
  std::printf("VmRSS with %4zu pages %8ld KiB  %.2fx  (%.1f KiB per further page)\n", pages,
              allPagesKiB, static_cast<double>(allPagesKiB) / static_cast<double>(idleKiB),
              static_cast<double>(allPagesKiB - onePageKiB) / static_cast<double>(pages - 1));
  std::printf("opening %zu more pages, each up to its snapshot: %.0f ms (%.2f ms a page)\n",
              pages - 1, openMs, openMs / static_cast<double>(pages - 1));
  std::printf("broadcasts reaching all %zu pages: %d of %d\n", pages, complete, broadcasts);
  print("task.queued, 1 page (baseline)", oneMs);
  print("task.queued, first of all pages", firstMs);
  print("task.queued, last of all pages", lastMs);
  std::printf("last of %zu vs 1 page: median %.1fx\n", pages,
              summarise(lastMs).median / summarise(oneMs).median);
  return complete == broadcasts ? 0 : 1;
}
