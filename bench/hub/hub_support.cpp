/*
 * Runs the markwright server as a child process and drives it the way the hub benchmarks need.
 * ServerProcess gives the child its own runtime directory, waits for its ready line and reads the
 * chosen port from the logged URL. cpuTime and rssKiB read /proc. Pages connects each websocket
 * with a blocking handshake, then hands the socket to one io_context thread. That thread's read
 * loop files timestamped arrivals under mu_ and wakes open() and waitFor() through cv_.
 * postAction, storeWithFinishedTasks and summarise feed and score the runs.
 */
#include "hub_support.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "../tasks/sample_tasks.hpp"

namespace markwright::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;

// A port nothing listens on: the hub endpoints never reach the target.
constexpr const char* kTarget = "http://127.0.0.1:9";

tcp::endpoint loopback(unsigned short port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// Blocking reads and writes give up after 20 s instead of hanging a run.
void limitBlocking(tcp::socket& s) {
  timeval tv{20, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A file that cannot be opened yields an empty string, not an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

ServerProcess::ServerProcess(const std::string& binary, const std::string& projectRoot)
    : runtimeDir_(makeTempDir()) {  // mkdtemp: mode 0700, as the runtime directory must be
  testing::RunOptions options;
  // Points the server's runtime files into the temporary directory that the destructor removes.
  options.env["MARKWRIGHT_RUNTIME_DIR"] = runtimeDir_;
  process_ = std::make_unique<testing::Background>(
      std::vector<std::string>{binary, "--host", "127.0.0.1", "--port", "0", "--target", kTarget,
                               "--project-root", projectRoot},
      options);
  if (!process_->waitForErr("Markwright is ready", std::chrono::seconds(30))) {
    throw std::runtime_error("server did not become ready:\n" + process_->err());
  }
  url_ = testing::logAttr(process_->err(), "Markwright is ready", "url");
  port_ = static_cast<unsigned short>(std::stoi(url_.substr(url_.rfind(':') + 1)));
}

ServerProcess::~ServerProcess() {
  // SIGINT first so the server can shut down in order, with up to 20 s allowed before the forced
  // end.
  process_->signal(SIGINT);
  process_->wait(std::chrono::seconds(20));
  process_.reset();  // kills it if it is still running
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::filesystem::remove_all(runtimeDir_, ec);
}

CpuTime cpuTime(pid_t pid) {
  CpuTime t;
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string stat = slurp(proc + "/stat");
  // The fields after the command name, which may itself hold blanks and ')'.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 0; fields >> field; ++i) {
    if (i == 11) utime = std::stoull(field);
    if (i == 12) {
      stime = std::stoull(field);
      break;
    }
  }
  // Ticks become seconds, e.g. 250 ticks at 100 ticks a second give 2.5 s.
  t.ticks = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::error_code ec;
  // If the process is gone, the error_code overload ends the loop with no threads counted.
  for (const auto& task : std::filesystem::directory_iterator(proc + "/task", ec)) {
    std::istringstream in(slurp(task.path().string() + "/schedstat"));
    unsigned long long ns = 0;
    if (in >> ns) t.sched += static_cast<double>(ns) / 1e9;
  }
  return t;
}

long rssKiB(pid_t pid) {
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    // A line such as "VmRSS:   12345 kB" gives 12345; stol skips the blanks and stops at " kB".
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  throw std::runtime_error("no VmRSS for " + std::to_string(pid));
}

// Each Socket sits behind a unique_ptr, so the raw pointer given to read() stays valid while
// sockets_ reallocates.
struct Pages::Socket {
  explicit Socket(asio::io_context& ioc) : ws(ioc) {}
  websocket::stream<tcp::socket> ws;
  beast::flat_buffer buffer;
};

Pages::Pages(unsigned short port) : port_(port) {
  // The guard keeps run() from returning while no read is pending yet.
  work_.emplace(ioc_.get_executor());
  thread_ = std::thread([this] { ioc_.run(); });
}

Pages::~Pages() {
  // The thread is joined before the sockets are destroyed, since pending handlers hold raw Socket
  // pointers.
  work_.reset();
  ioc_.stop();
  thread_.join();
  sockets_.clear();
}

void Pages::open(std::size_t count, std::chrono::milliseconds timeout) {
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  // want counts snapshots over all pages opened so far. With 1 page open and count 199, want is
  // 200.
  const std::size_t want = sockets_.size() + count;
  for (std::size_t i = 0; i < count; ++i) {
    auto s = std::make_unique<Socket>(ioc_);
    // The handshake is blocking; the I/O thread takes the socket over after.
    s->ws.next_layer().connect(loopback(port_));
    limitBlocking(s->ws.next_layer());
    s->ws.handshake(host, "/__markwright/ws");
    Socket* raw = s.get();
    const std::size_t index = sockets_.size();
    sockets_.push_back(std::move(s));
    // Posting makes the first read start on the I/O thread, so a socket is only ever used by one
    // thread after its handshake.
    asio::post(ioc_, [this, raw, index] { read(raw, index); });
  }
  std::unique_lock lock(mu_);
  // A failure on any page ends the wait early and also throws, even if enough snapshots arrived.
  if (!cv_.wait_for(lock, timeout, [&] { return snapshots_ >= want || !failure_.empty(); }) ||
      !failure_.empty()) {
    throw std::runtime_error("pages: " + std::to_string(snapshots_) + " of " +
                             std::to_string(want) + " snapshots; " + failure_);
  }
}

// Reads the socket's messages one after another, on the I/O thread only.
void Pages::read(Socket* s, std::size_t index) {
  s->ws.async_read(s->buffer, [this, s, index](beast::error_code ec, std::size_t) {
    // The time is read before parsing and locking, so neither counts toward the measured latency.
    const auto at = Clock::now();
    if (ec) {
      std::lock_guard lock(mu_);
      // Only the first error is kept; no further read is issued, so this page stops receiving.
      if (failure_.empty()) failure_ = "page read: " + ec.message();
      cv_.notify_all();
      return;
    }
    const std::string text = beast::buffers_to_string(s->buffer.data());
    s->buffer.consume(s->buffer.size());
    boost::system::error_code pec;
    const json::value event = json::parse(text, pec);
    std::string type, taskId;
    // Messages that are not JSON objects, or lack the fields, are filed under empty strings.
    if (!pec && event.is_object()) {
      const json::object& o = event.get_object();
      if (auto t = o.if_contains("type"); t && t->is_string()) type = t->get_string();
      if (auto d = o.if_contains("data"); d && d->is_object()) {
        if (auto id = d->get_object().if_contains("taskId"); id && id->is_string()) {
          taskId = id->get_string();
        }
      }
    }
    {
      std::lock_guard lock(mu_);
      if (type == "task.snapshot") {
        ++snapshots_;
      } else {
        // Snapshots are only counted; every other message is filed by type and taskId for
        // waitFor().
        arrivals_[{type, taskId}].push_back({index, at});
      }
    }
    cv_.notify_all();
    // Re-arming after each message keeps exactly one read outstanding per socket.
    read(s, index);
  });
}

std::vector<Arrival> Pages::waitFor(const std::string& type, const std::string& taskId,
                                    std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // operator[] creates the list if absent. A waiter can start before any arrival, and the
  // reference stays valid while the I/O thread appends.
  auto& list = arrivals_[{type, taskId}];
  // The predicate's result is ignored; on timeout the shorter list is returned as is.
  cv_.wait_for(lock, timeout, [&] { return list.size() >= count; });
  std::vector<Arrival> out = list;
  // After sorting by time, front() is the first page to receive the event and back() the last.
  std::sort(out.begin(), out.end(), [](const Arrival& a, const Arrival& b) { return a.at < b.at; });
  return out;
}

std::string actionBody(const std::string& id) {
  const session::Submission s = samplePlan(id);
  json::object body{{"id", s.clientId},
                    {"type", s.type},
                    {"prompt", s.prompt},
                    {"pageUrl", s.pageUrl},
                    {"viewport", s.viewport}};
  if (s.elements) body["elements"] = *s.elements;
  return json::serialize(body);
}

int postAction(unsigned short port, const std::string& body, Clock::time_point* sent) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(loopback(port));
  limitBlocking(socket);
  socket.set_option(tcp::no_delay(true));
  http::request<http::string_body> req{http::verb::post, "/__markwright/action", 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::content_type, "application/json");
  req.body() = body;
  req.prepare_payload();
  // The clock is read before the write, so the measured time includes sending the request.
  if (sent != nullptr) *sent = Clock::now();
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  return res.result_int();
}

void addFinishedTasks(const session::Store& store, int count, const std::string& prefix) {
  const base::CancelToken never;
  for (int i = 0; i < count; ++i) {
    auto queued = store.Enqueue(samplePlan(prefix + std::to_string(i)));
    if (!queued) throw std::runtime_error("enqueue: " + queued.error().message());
    auto claimed = store.ClaimNext(never);
    if (!claimed || !*claimed) throw std::runtime_error("claim failed");
    // Indices 4, 9, 14, … fail, one in five. With count 7 only index 4 fails.
    const bool failed = i % 5 == 4;
    auto done = store.Finish(
        queued->id, failed ? "failed" : "completed",
        failed ? "Could not find the card component; the markup is generated by the CMS."
               : "Increased the row gap to 16px and aligned the buttons to the card's baseline.",
        failed
            ? std::vector<std::string>{}
            : std::vector<std::string>{"src/components/FeatureCard.tsx", "src/styles/cards.css"});
    if (!done) throw std::runtime_error("finish: " + done.error().message());
  }
}

session::Store storeWithFinishedTasks(int count, const std::string& prefix) {
  auto store = session::NewStore(makeTempDir());
  if (!store) throw std::runtime_error(store.error().message());
  addFinishedTasks(*store, count, prefix);
  return std::move(*store);
}

Summary summarise(std::vector<double> v) {
  // An empty sample gives all zeros rather than indexing an empty vector.
  if (v.empty()) return {0, 0, 0, 0, 0};
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  // Nearest rank with rounding. For 100 values, the median is index round(49.5) = 50 and p99 is
  // index round(98.01) = 98.
  const auto at = [&](double q) { return v[static_cast<std::size_t>(q * (v.size() - 1) + 0.5)]; };
  return {at(0.5), at(0.99), sum / static_cast<double>(v.size()), v.front(), v.back()};
}

}  // namespace markwright::bench
