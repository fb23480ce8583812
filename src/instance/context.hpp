// The bound on everything Acquire waits for: an interrupt (the token) and a
// deadline. Copies share the token; all operations are thread-safe.
#pragma once

#include <chrono>

#include "base/cancel.hpp"
#include "base/error.hpp"

namespace markwright::instance {

struct Context {
  using Clock = std::chrono::steady_clock;

  base::CancelToken token;
  Clock::time_point deadline = Clock::time_point::max();

  // A context that ends when parent is cancelled or after timeout; its token
  // is a child of parent, so cancelling it releases nothing of the parent.
  static Context withTimeout(const base::CancelToken& parent, std::chrono::milliseconds timeout);

  bool deadlineExceeded() const { return Clock::now() >= deadline; }
  bool done() const { return token.cancelled() || deadlineExceeded(); }

  // Waits up to timeout (or until the context ends); true when it has ended.
  bool waitFor(std::chrono::milliseconds timeout) const;

  // Why the context ended: "context deadline exceeded" once the deadline has
  // passed, else "context canceled"; both carry Cond::cancelled.
  base::Error error() const;
};

}  // namespace markwright::instance
