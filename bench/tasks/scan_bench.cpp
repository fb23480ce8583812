// Scan of 1,000 tasks whose selections hold realistic element snapshots,
// against two baselines measured in the same run: reading the same files
// without decoding them, and parsing their text from memory without I/O.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "base/files.hpp"
#include "base/json_form.hpp"
#include "base/timestamp.hpp"
#include "sample_tasks.hpp"
#include "session/heartbeat.hpp"
#include "session/store.hpp"
#include "session/wait.hpp"

namespace markwright::bench {
namespace {

namespace fs = std::filesystem;

struct Queue {
  std::string project;
  session::Store store;
  std::vector<std::string> files;
  std::int64_t bytes = 0;
};

// 1,000 tasks: 600 pending, 100 working, 250 completed, 50 failed.
Queue& queue() {
  static Queue* q = [] {
    const std::string project = makeTempDir();
    auto store = session::NewStore(project);
    for (int i = 0; i < 1000; ++i) {
      if (!store->Enqueue(samplePlan("task-" + std::to_string(i)))) std::abort();
    }
    auto* q = new Queue{project, *store, {}, 0};
    for (int i = 0; i < 400; ++i) {
      auto claimed = store->ClaimNext(base::CancelToken());
      const std::string id = (*claimed)->stringMember("id");
      if (i < 250)
        (void)store->Finish(id, "completed", "Spacing increased", {"src/Card.tsx"});
      else if (i < 300)
        (void)store->Finish(id, "failed", "Could not find the component", {});
    }
    for (const auto& e : fs::recursive_directory_iterator(store->root())) {
      if (e.is_regular_file() && e.path().extension() == ".json") {
        q->files.push_back(e.path().string());
        q->bytes += static_cast<std::int64_t>(e.file_size());
      }
    }
    return q;
  }();
  return *q;
}

void BM_Scan(benchmark::State& state) {
  Queue& q = queue();
  for (auto _ : state) {
    auto scan = q.store.Scan();
    if (!scan || scan->size() != 1000) state.SkipWithError("scan failed");
    benchmark::DoNotOptimize(scan);
  }
  state.SetBytesProcessed(state.iterations() * q.bytes);
  state.counters["files"] = static_cast<double>(q.files.size());
  state.counters["KB/file"] = static_cast<double>(q.bytes) / q.files.size() / 1024;
}

// Baseline: the same files read whole, not decoded.
void BM_ReadFilesOnly(benchmark::State& state) {
  Queue& q = queue();
  for (auto _ : state) {
    for (const auto& f : q.files) benchmark::DoNotOptimize(base::readFile(f));
  }
  state.SetBytesProcessed(state.iterations() * q.bytes);
}

// Baseline: parsing the same texts from memory, no I/O, no record decoding.
void BM_ParseOnly(benchmark::State& state) {
  Queue& q = queue();
  std::vector<std::string> texts;
  for (const auto& f : q.files) texts.push_back(*base::readFile(f));
  for (auto _ : state) {
    for (const auto& t : texts) benchmark::DoNotOptimize(base::json::parse(t));
  }
  state.SetBytesProcessed(state.iterations() * q.bytes);
}

// The work of one claiming pass with one task waiting: queue a task, then
// Next() without waiting (stop-file check, heartbeat, claim). The floor under
// the wake-up latency that claim_latency measures.
void BM_EnqueueAndClaim(benchmark::State& state) {
  auto store = session::NewStore(makeTempDir());
  const std::string t = base::nowTimestamp();
  (void)session::WriteServerState(*store, 1, "http://localhost:3100", t, t);
  const auto plan = samplePlan("");
  int n = 0;
  for (auto _ : state) {
    auto submission = plan;
    submission.clientId = "t" + std::to_string(n++);
    if (!store->Enqueue(submission)) state.SkipWithError("enqueue failed");
    auto got = session::Next(*store, base::CancelToken(), false, "");
    if (!got || !*got) state.SkipWithError("claim failed");
  }
}

BENCHMARK(BM_EnqueueAndClaim)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Scan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFilesOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace markwright::bench

BENCHMARK_MAIN();
