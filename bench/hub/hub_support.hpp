// Shared pieces of the hub benchmarks: a markwright server as a child
// process, its CPU time and memory from /proc, a set of pages holding
// websockets to it, and submissions posted to its action endpoint.
#pragma once

#include <sys/types.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "session/store.hpp"
#include "support/process.hpp"

namespace markwright::bench {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

// `markwright --host 127.0.0.1 --port 0 --target <unused> --project-root DIR`
// with a private runtime directory of its own. The constructor returns once
// the ready line is out; the destructor interrupts it and waits.
class ServerProcess {
 public:
  ServerProcess(const std::string& binary, const std::string& projectRoot);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return process_->pid(); }
  unsigned short port() const { return port_; }
  const std::string& url() const { return url_; }

 private:
  std::string runtimeDir_;
  std::unique_ptr<testing::Background> process_;
  std::string url_;
  unsigned short port_ = 0;
};

// CPU time of a whole process so far: utime + stime of /proc/<pid>/stat, in
// seconds (clock-tick resolution), and the sum of the run times in
// /proc/<pid>/task/*/schedstat, in seconds (nanosecond resolution, live
// threads only).
struct CpuTime {
  double ticks = 0;
  double sched = 0;
};
CpuTime cpuTime(pid_t pid);

// VmRSS of /proc/<pid>/status in KiB.
long rssKiB(pid_t pid);

// One event as a page received it.
struct Arrival {
  std::size_t page;
  Clock::time_point at;
};

// Pages with one websocket each to the hub, read on one I/O thread. Every
// message is parsed and filed by its "type" and its data's "taskId".
class Pages {
 public:
  explicit Pages(unsigned short port);
  ~Pages();
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;

  // Opens count more websockets, one after another, and waits until each has
  // its snapshot. Throws when a handshake fails or a snapshot is missing
  // after the timeout.
  void open(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Waits until at least count pages have received type for taskId, and
  // returns the arrivals so far (earliest first); fewer after the timeout.
  std::vector<Arrival> waitFor(const std::string& type, const std::string& taskId,
                               std::size_t count,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  struct Socket;
  void read(Socket* s, std::size_t index);

  unsigned short port_;
  boost::asio::io_context ioc_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::vector<std::unique_ptr<Socket>> sockets_;  // grown only by open()

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<std::string, std::string>, std::vector<Arrival>> arrivals_;  // guarded by mu_
  std::size_t snapshots_ = 0;                                                     // guarded by mu_
  std::string failure_;                                                           // guarded by mu_
};

// The action endpoint's body for a plan submission of samplePlan(id): about
// 20 KB once stored.
std::string actionBody(const std::string& id);

// POSTs body to /__markwright/action on a fresh connection; returns the
// status code. The clock reading just before the request is written goes to
// *sent when given.
int postAction(unsigned short port, const std::string& body, Clock::time_point* sent = nullptr);

// Puts count finished tasks of the sample kind into the store (queued,
// claimed, then four in five completed and one in five failed), as the task
// command would leave them.
void addFinishedTasks(const session::Store& store, int count, const std::string& prefix);

// A store in a fresh temporary project holding count such finished tasks.
session::Store storeWithFinishedTasks(int count, const std::string& prefix);

// Median, 99th percentile, mean, minimum and maximum of a sample.
struct Summary {
  double median, p99, mean, min, max;
};
Summary summarise(std::vector<double> v);

}  // namespace markwright::bench
