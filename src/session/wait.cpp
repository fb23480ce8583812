#include "session/wait.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "base/files.hpp"
#include "session/heartbeat.hpp"

namespace markwright::session {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPassInterval = std::chrono::milliseconds(250);
constexpr auto kHeartbeatGrace = std::chrono::seconds(1);

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Closing an inotify descriptor waits for the kernel to retire its watches,
// several milliseconds; a claimed task should not wait for that.
void closeInBackground(Fd& fd) {
  if (fd.get() < 0) return;
  std::thread([fd = fd.release()] { ::close(fd); }).detach();
}

// A watcher over the directories whose changes can decide a pass. Changes
// only wake the loop; what changed is not looked at.
int openWatcher(const Store& store, const std::string& stopFile) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return -1;
  constexpr std::uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_MODIFY |
                                  IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
  // A directory that cannot be watched is left out.
  (void)::inotify_add_watch(fd, store.root().c_str(), kMask);
  (void)::inotify_add_watch(fd, base::joinPath(store.root(), kPending).c_str(), kMask);
  if (!stopFile.empty()) (void)::inotify_add_watch(fd, base::dirName(stopFile).c_str(), kMask);
  return fd;
}

int openTimer() {
  const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) return -1;
  itimerspec spec{};
  spec.it_interval.tv_nsec = std::chrono::nanoseconds(kPassInterval).count();
  spec.it_value = spec.it_interval;
  if (::timerfd_settime(fd, 0, &spec, nullptr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void drain(int fd) {
  char buf[4096];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

base::Error taskWaitStoppedError() {
  return base::Error("task wait stopped by stop file", base::Cond::stopped);
}

base::Result<std::optional<TaskDocument>> next(const Store& store, const base::CancelToken& token,
                                               bool wait, const std::string& stopFile, bool watch) {
  // The watcher is opened only once a pass found nothing to do, so a call
  // that decides at once never pays for it. The pass after opening it runs
  // without waiting, so no change in between is missed.
  Fd watcher;
  bool watcherOpened = false;
  int watchFd = -1;  // -1 while there is none or once it broke
  Fd timer(openTimer());
  std::optional<Clock::time_point> unhealthySince;

  while (!token.cancelled()) {
    if (!stopFile.empty()) {
      struct stat st;
      if (::stat(stopFile.c_str(), &st) == 0) return std::unexpected(taskWaitStoppedError());
      if (errno != ENOENT) return std::unexpected(base::posixError("stat " + stopFile, errno));
    }
    if (auto healthy = checkHeartbeat(store); !healthy) {
      const auto t = Clock::now();
      if (!unhealthySince) {
        unhealthySince = t;
      } else if (t - *unhealthySince >= kHeartbeatGrace) {
        return std::unexpected(base::Error::wrap(
            "Markwright heartbeat unhealthy; verify or restart the server", healthy.error()));
      }
    } else {
      auto claimed = store.ClaimNext(token);
      if (!claimed || *claimed || !wait) {
        closeInBackground(watcher);
        return claimed;
      }
      unhealthySince.reset();
    }
    if (watch && !watcherOpened) {
      watcherOpened = true;
      watcher.reset(openWatcher(store, stopFile));
      watchFd = watcher.get();
      if (watchFd >= 0) continue;
    }

    // Wait for the token, the timer or a change.
    pollfd fds[3] = {{token.fd(), POLLIN, 0}, {timer.get(), POLLIN, 0}, {watchFd, POLLIN, 0}};
    for (;;) {
      const int n = ::poll(fds, 3, timer.get() >= 0 ? -1 : 250);
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) return std::unexpected(base::CancelToken::cancelledError());
    if (fds[1].revents != 0) drain(timer.get());
    if (fds[2].revents & POLLIN) {
      drain(watchFd);
    } else if (fds[2].revents != 0) {
      watchFd = -1;  // the watcher broke: rely on the timer
    }
  }
  return std::unexpected(base::CancelToken::cancelledError());
}

base::Result<std::optional<TaskDocument>> Next(const Store& store, const base::CancelToken& token,
                                               bool wait, const std::string& stopFile) {
  return next(store, token, wait, stopFile, true);
}

}  // namespace markwright::session
