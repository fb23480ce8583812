#include "instance/lease.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.hpp"
#include "base/json_form.hpp"
#include "instance/crypto.hpp"
#include "instance/replace.hpp"
#include "instance/runtime_dir.hpp"
#include "instance/target_key.hpp"

namespace markwright::instance {
namespace {

constexpr std::string_view kInstancePath = "/__markwright/instance";
constexpr std::string_view kShutdownPath = "/__markwright/shutdown";
constexpr std::size_t kTokenSize = 64;

base::Error lockError(const base::Error& cause) {
  return base::Error::wrap("acquire frontend instance lock", cause);
}

// Opens (creating it if needed) and locks the lock file, retrying while
// another process holds it. Returns the locked descriptor.
base::Result<int> takeLock(const Context& ctx, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(lockError(base::posixError("open " + path, errno)));
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return std::unexpected(lockError(base::posixError("flock " + path, err)));
    }
    if (ctx.waitFor(kPollInterval)) {
      ::close(fd);
      // The attempt and the context both report the context's end.
      const base::Error end = ctx.error();
      return std::unexpected(base::Error::wrapAs(
          "acquire frontend instance lock: " + end.message() + "\n" + end.message(), end));
    }
  }
}

}  // namespace

Lease::Lease(int lockFd, std::string path, Record record)
    : lockFd_(lockFd), path_(std::move(path)), record_(std::move(record)) {}

Lease::~Lease() { Close(); }

base::Status Lease::Publish(std::string_view address) {
  auto url = listenerURL(address);
  if (!url) return std::unexpected(url.error());
  record_.url = *url;
  return writeRecord(path_, record_);
}

std::optional<LeaseResponse> Lease::handle(const LeaseRequest& request) {
  if (request.path != kInstancePath && request.path != kShutdownPath) return std::nullopt;

  LeaseResponse response;
  response.headers.emplace_back("Cache-Control", "no-store");
  const auto refuse = [&](int status, std::string_view message) {
    response.status = status;
    response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    response.body = std::string(message) + "\n";
    return response;
  };

  // Browsers add these to every request a page makes, so no web page can
  // use the two endpoints; the newer instance sends neither.
  if (!request.origin.empty() || !request.secFetchSite.empty()) return refuse(403, "forbidden");
  if (!request.authorization || !sameSecret(*request.authorization, "Bearer " + record_.token)) {
    return refuse(403, "forbidden");
  }

  if (request.path == kInstancePath && request.method == "GET") {
    response.status = 200;
    response.headers.emplace_back("Content-Type", "application/json");
    response.body = "{\"application\":\"markwright\",\"target\":";
    base::json::appendString(response.body, record_.target);
    response.body += "}\n";
    return response;
  }
  if (request.path == kShutdownPath && request.method == "POST") {
    // The server's graceful shutdown waits for this request to finish, so
    // the newer instance still gets its 202.
    response.status = 202;
    replaced_.cancel();  // fires once; later requests find it fired
    return response;
  }
  return refuse(405, "method not allowed");
}

base::Status Lease::Ready() {
  if (lockFd_ < 0) return {};
  base::Status result;
  if (::flock(lockFd_, LOCK_UN) != 0) {
    result = std::unexpected(base::posixError("unlock " + path_, errno));
  }
  ::close(lockFd_);
  lockFd_ = -1;
  return result;
}

void Lease::Close() { [[maybe_unused]] auto ignored = Ready(); }

base::Result<std::unique_ptr<Lease>> Acquire(const Context& ctx, std::string_view target) {
  auto key = TargetKey(target);
  if (!key) return std::unexpected(key.error());
  auto dir = runtimeDirectory();
  if (!dir) return std::unexpected(dir.error());
  std::string base = *dir;
  if (base.back() != '/') base += '/';
  base += fileBase(*key);

  auto fd = takeLock(ctx, base + ".lock");
  if (!fd) return std::unexpected(fd.error());
  // From here on the lease's destructor releases the lock on every failure.
  std::unique_ptr<Lease> lease(new Lease(*fd, base + ".json", Record{*key, "", ""}));

  auto token = newToken();
  if (!token) return std::unexpected(token.error());
  lease->record_.token = std::move(*token);

  auto text = base::readFile(lease->path_);
  if (!text) {
    if (text.error().is(base::Cond::not_found)) return lease;
    return std::unexpected(text.error());
  }
  const auto previous = decodeRecord(*text);
  if (!previous || previous->target != *key || previous->token.size() != kTokenSize) {
    return lease;  // nothing we could ask to stop
  }
  if (auto stopped = stopRegistered(ctx, previous->target, previous->url, previous->token);
      !stopped) {
    return std::unexpected(stopped.error());
  }
  return lease;
}

}  // namespace markwright::instance
