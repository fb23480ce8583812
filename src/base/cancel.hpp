// A cancellation token: a one-shot stop signal that threads can poll, wait on
// with a timeout, subscribe to, or watch as a file descriptor in poll().
//
// Copies share one state. A child token is cancelled with its parent (and may
// be cancelled alone); a token made with deadline() also cancels itself when
// the time runs out. All operations are thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/error.hpp"

namespace markwright::base {

class CancelToken {
 public:
  CancelToken();

  void cancel() const;
  bool cancelled() const;

  // Waits up to timeout; true when the token is (or becomes) cancelled.
  bool waitFor(std::chrono::milliseconds timeout) const;
  void wait() const;

  // A descriptor that becomes readable once the token is cancelled; owned by
  // the token, valid while any copy lives.
  int fd() const;

  // Calls fn once, on the cancelling thread (or at once when already
  // cancelled). The callback stays registered while the Subscription lives.
  class Subscription;
  [[nodiscard]] Subscription onCancel(std::function<void()> fn) const;

  // A token cancelled when this one is, or on its own.
  CancelToken child() const;
  // A child that also cancels itself after timeout.
  CancelToken withTimeout(std::chrono::milliseconds timeout) const;

  // The error a wait returns when the token ended it.
  static Error cancelledError();

  struct State;

 private:
  explicit CancelToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class CancelToken::Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&&) noexcept;
  Subscription& operator=(Subscription&&) noexcept;
  ~Subscription();
  void reset();

 private:
  friend class CancelToken;
  std::weak_ptr<State> state_;
  std::uint64_t id_ = 0;
};

// Turns the first SIGINT or SIGTERM into the cancellation of a token; later
// signals are absorbed. The signals' default action is suspended while an
// InterruptHandling object lives (they are blocked in every thread and read
// by a watcher thread), so the constructor must run before other threads
// start. A child process inherits the blocked mask, so whoever starts one
// must give it an empty mask.
class InterruptHandling {
 public:
  InterruptHandling();
  ~InterruptHandling();
  InterruptHandling(const InterruptHandling&) = delete;
  InterruptHandling& operator=(const InterruptHandling&) = delete;

  const CancelToken& token() const { return token_; }

 private:
  struct Impl;
  CancelToken token_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace markwright::base
