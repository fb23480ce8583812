/*
 * Runs the hub's watch thread. The constructor starts run, which alternates heartbeat writes and
 * task scans on a steady clock until stop cancels the token, and then removes the server state.
 * Each scan goes to compare, which checks every task against the state and agentStatus "updatedAt"
 * last seen for its ID. It broadcasts the matching events to subscribers, then records the new
 * observation. The map is touched only on the loop thread and is seeded by a first scan, so tasks
 * already present give no events until they change.
 */
#include "session/watch.hpp"

#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <unordered_map>

#include "base/log.hpp"
#include "base/timestamp.hpp"
#include "session/heartbeat.hpp"

namespace markwright::session {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

constexpr auto kHeartbeatPeriod = std::chrono::seconds(1);
constexpr auto kScanPeriod = std::chrono::milliseconds(150);

// An ID never seen compares as an empty state and an empty "updatedAt".
struct Observation {
  std::string state;
  std::string statusUpdated;
};

// A missing agentStatus records an empty "updatedAt". A later status whose "updatedAt" is also
// empty therefore gives no event.
Observation observe(const StoredTask& t) {
  return {t.state, t.task.agentStatus ? t.task.agentStatus->updatedAt : std::string()};
}

// nullopt becomes JSON null; a present list, even an empty one, becomes an array.
json::value changedFilesValue(const std::optional<std::vector<std::string>>& files) {
  if (!files) return nullptr;
  json::array a;
  for (const auto& f : *files) a.emplace_back(f);
  return a;
}

// One comparison pass over a fresh scan.
void compare(const ScanResult& scan, std::unordered_map<std::string, Observation>& seen,
             Subscribers& subscribers) {
  for (const auto& [id, stored] : scan) {
    // count comes before operator[] so that lookup inserts nothing. A task first seen already
    // completed still gives task.completed. One that went from pending to completed between two
    // scans gives task.completed but no task.claimed.
    const Observation before = seen.count(id) ? seen[id] : Observation{};
    const Task& task = stored.task;
    if (stored.state == "working" && before.state != "working") {
      subscribers.broadcast("task.claimed", "Codex claimed this task.",
                            json::object{{"taskId", id}});
    }
    if (task.agentStatus && task.agentStatus->updatedAt != before.statusUpdated) {
      const TaskStatus& s = *task.agentStatus;
      json::object data{{"taskId", s.taskId}, {"status", s.status}, {"updatedAt", s.updatedAt}};
      if (!s.message.empty()) data["message"] = s.message;  // as the record leaves it out
      subscribers.broadcast("task.status", s.message, std::move(data));
    }
    if (stored.state == "completed" && before.state != "completed") {
      subscribers.broadcast("task.completed", task.result,
                            json::object{{"taskId", id},
                                         {"result", task.result},
                                         {"changedFiles", changedFilesValue(task.changedFiles)}});
    }
    if (stored.state == "failed" && before.state != "failed") {
      subscribers.broadcast("task.failed", task.result,
                            json::object{{"taskId", id}, {"result", task.result}});
    }
    // Entries are never erased, so a task that disappears and later returns compares with its last
    // observation.
    seen[id] = observe(stored);
  }
}

}  // namespace

WatchLoop::WatchLoop(Store store, std::string serverUrl, std::string startedAt,
                     Subscribers& subscribers)
    : store_(std::move(store)),
      url_(std::move(serverUrl)),
      startedAt_(std::move(startedAt)),
      subscribers_(subscribers) {
  // The thread starts after every member is initialised, because run reads them.
  thread_ = std::thread([this] { run(); });
}

WatchLoop::~WatchLoop() { stop(); }

// A second call finds the thread no longer joinable and returns at once. The destructor relies on
// this to join before members are destroyed.
void WatchLoop::stop() {
  stop_.cancel();
  if (thread_.joinable()) thread_.join();
}

void WatchLoop::run() {
  std::unordered_map<std::string, Observation> seen;
  // When the first scan fails, seen stays empty, so every task found later counts as new and
  // raises events.
  if (auto first = store_.Scan()) {
    for (const auto& [id, stored] : *first) seen[id] = observe(stored);
  }
  const auto start = Clock::now();
  auto nextBeat = start + kHeartbeatPeriod;
  auto nextScan = start + kScanPeriod;
  const auto pid = static_cast<std::int64_t>(::getpid());
  for (;;) {
    const auto due = std::min(nextBeat, nextScan);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now());
    // Sleeps until the earlier deadline, with a late deadline clamped to zero. A true result means
    // stop was requested.
    if (stop_.waitFor(std::max(wait, std::chrono::milliseconds(0)))) break;
    const auto now = Clock::now();
    // The heartbeat wins when both are due; the scan then runs on the next turn with zero wait.
    // With nextBeat at 5 s and now at 7.3 s, nextBeat advances to 8 s after a single write.
    if (now >= nextBeat) {
      if (auto st = WriteServerState(store_, pid, url_, startedAt_, base::nowTimestamp()); !st) {
        base::log::warn("write Markwright heartbeat", {{"error", st.error().message()}});
      }
      // Ticks missed while busy are served once, not queued up.
      while (nextBeat <= now) nextBeat += kHeartbeatPeriod;
    } else if (now >= nextScan) {
      // nextScan advances against the clock after the scan, so a scan that takes 400 ms skips the
      // 150 ms slots it overran.
      if (auto scan = store_.Scan()) {
        compare(*scan, seen, subscribers_);
      } else {
        base::log::warn("scan Markwright tasks", {{"error", scan.error().message()}});
      }
      while (nextScan <= Clock::now()) nextScan += kScanPeriod;
    }
  }
  // Reached only after stop, so server.json is removed after the last heartbeat write.
  RemoveServerState(store_);
}

}  // namespace markwright::session
