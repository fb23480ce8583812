/*
 * Provides a shared stop flag with waiting, callbacks, an eventfd view, parent-to-child
 * propagation and timers, plus a watcher that turns SIGINT or SIGTERM into a cancel. Every
 * CancelToken copy points at one State, whose mutex guards the flag, the callback map and the
 * descriptor. cancel() flips the flag once, wakes waiters, signals the eventfd and then runs the
 * callbacks it took out of the map. Child tokens hang on their parent through a Subscription that
 * holds only a weak pointer, and timeout tokens add a thread that waits on a separate stop State.
 * InterruptHandling blocks the two signals, reads them from a signalfd on a watcher thread and,
 * when destroyed, drains any that are still pending and restores the old mask.
 */
#include "base/cancel.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace markwright::base {

// Holds everything one token and its copies share; subscribers and the timer refer to it only
// weakly.
struct CancelToken::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;                                // guarded by mu
  std::uint64_t nextId = 1;                              // guarded by mu
  std::map<std::uint64_t, std::function<void()>> subs;  // guarded by mu
  int eventFd = -1;                                      // guarded by mu
  // Keeps the parent's registration (child tokens) and the timer alive.
  Subscription parentSub;
  std::thread timer;
  // A separate State used only for its mutex, condition variable and flag, so the timer thread can
  // be told to stop without holding the token itself.
  std::shared_ptr<State> timerStop;

  ~State() {
    if (timerStop) {
      {
        std::lock_guard lock(timerStop->mu);
        timerStop->cancelled = true;
      }
      timerStop->cv.notify_all();
    }
    if (timer.joinable()) {
      // The last reference can be dropped by the timer thread itself, after its own cancel; a
      // thread cannot join itself, so in that case it is detached.
      if (timer.get_id() == std::this_thread::get_id()) {
        timer.detach();
      } else {
        timer.join();
      }
    }
    if (eventFd >= 0) ::close(eventFd);
  }

  void cancel() {
    std::map<std::uint64_t, std::function<void()>> fns;
    {
      std::lock_guard lock(mu);
      // A second cancel returns here, so waiters are woken and callbacks run at most once.
      if (cancelled) return;
      cancelled = true;
      // Callbacks are moved out and run after the lock is released, because a callback may call
      // back into the token (onCancel, reset, cancelled) and take mu again.
      fns.swap(subs);
      if (eventFd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(eventFd, &one, sizeof one);
      }
    }
    cv.notify_all();
    for (auto& [id, fn] : fns) fn();
  }
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const { state_->cancel(); }

bool CancelToken::cancelled() const {
  std::lock_guard lock(state_->mu);
  return state_->cancelled;
}

bool CancelToken::waitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->cancelled; });
}

void CancelToken::wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->cancelled; });
}

int CancelToken::fd() const {
  std::lock_guard lock(state_->mu);
  if (state_->eventFd < 0) {
    // Created only on first request; when the token is already cancelled the counter starts at 1,
    // so the descriptor is readable at once.
    state_->eventFd = ::eventfd(state_->cancelled ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  return state_->eventFd;
}

CancelToken::Subscription CancelToken::onCancel(std::function<void()> fn) const {
  Subscription sub;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled) {
      sub.state_ = state_;
      sub.id_ = state_->nextId++;
      state_->subs.emplace(sub.id_, std::move(fn));
      return sub;
    }
  }
  // Already cancelled: fn runs now on the caller's thread and the returned Subscription is empty
  // (id 0), so resetting it touches nothing.
  fn();
  return sub;
}

CancelToken CancelToken::child() const {
  CancelToken c;
  std::weak_ptr<State> weak = c.state_;
  // The parent holds only a weak pointer to the child, so it never keeps the child alive; when the
  // child's State dies, parentSub's destructor removes this callback from the parent.
  c.state_->parentSub = onCancel([weak] {
    if (auto s = weak.lock()) s->cancel();
  });
  return c;
}

CancelToken CancelToken::withTimeout(std::chrono::milliseconds timeout) const {
  CancelToken c = child();
  auto stop = std::make_shared<State>();
  std::weak_ptr<State> weak = c.state_;
  c.state_->timerStop = stop;
  c.state_->timer = std::thread([weak, stop, timeout] {
    std::unique_lock lock(stop->mu);
    // Returns without cancelling when ~State set the stop flag before the timeout.
    if (stop->cv.wait_for(lock, timeout, [&] { return stop->cancelled; })) return;
    // Must unlock before the cancel: if s is the last reference, ~State runs on this thread and
    // locks stop->mu, which is not recursive.
    lock.unlock();
    if (auto s = weak.lock()) s->cancel();
  });
  return c;
}

Error CancelToken::cancelledError() { return Error("context canceled", Cond::cancelled); }

CancelToken::Subscription::Subscription(Subscription&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_) {
  // Zeroing the id marks the moved-from object as empty; its weak pointer is already empty after
  // the move.
  o.id_ = 0;
}

CancelToken::Subscription& CancelToken::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    // Unregisters whatever callback this object held before taking over the other's.
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

CancelToken::Subscription::~Subscription() { reset(); }

void CancelToken::Subscription::reset() {
  // When the token's state is already gone there is no map to erase from.
  if (auto s = state_.lock()) {
    std::lock_guard lock(s->mu);
    s->subs.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

struct InterruptHandling::Impl {
  sigset_t signals{};
  sigset_t previousMask{};
  int signalFd = -1;
  int stopFd = -1;
  std::thread watcher;
};

InterruptHandling::InterruptHandling() : impl_(std::make_unique<Impl>()) {
  sigemptyset(&impl_->signals);
  sigaddset(&impl_->signals, SIGINT);
  sigaddset(&impl_->signals, SIGTERM);
  // Blocking before the watcher starts means the new thread inherits the mask, so the signals
  // reach the process only through the signalfd.
  pthread_sigmask(SIG_BLOCK, &impl_->signals, &impl_->previousMask);
  impl_->signalFd = ::signalfd(-1, &impl_->signals, SFD_CLOEXEC | SFD_NONBLOCK);
  impl_->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // token_ is declared before impl_ and so is already built; the copy shares its state.
  impl_->watcher = std::thread([impl = impl_.get(), token = token_] {
    pollfd fds[2] = {{impl->signalFd, POLLIN, 0}, {impl->stopFd, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // stopFd becomes readable only from the destructor, which is checked before reading signals
      // so the thread ends promptly.
      if (fds[1].revents != 0) return;
      signalfd_siginfo info;
      // The signalfd is non-blocking, so the loop drains every queued signal and ends on EAGAIN.
      while (::read(impl->signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        token.cancel();  // later signals find it cancelled and are absorbed
      }
    }
  });
}

InterruptHandling::~InterruptHandling() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(impl_->stopFd, &one, sizeof one);
  impl_->watcher.join();
  ::close(impl_->signalFd);
  ::close(impl_->stopFd);
  // Signals that arrived after the first stay absorbed: drain them before
  // restoring the mask so they do not end the process now.
  timespec zero{0, 0};
  // With a zero timeout, sigtimedwait returns a signal number while any is pending and -1 once
  // none remain.
  while (sigtimedwait(&impl_->signals, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &impl_->previousMask, nullptr);
}

}  // namespace markwright::base
