/*
 * Gives Context its timed constructor, bounded waits and end reason; each compares Clock::now()
 * with deadline, so a context left at the maximum deadline ends only through its token.
 */
#include "instance/context.hpp"

#include <algorithm>

namespace markwright::instance {

Context Context::withTimeout(const base::CancelToken& parent, std::chrono::milliseconds timeout) {
  return Context{parent.withTimeout(timeout), Clock::now() + timeout};
}

bool Context::waitFor(std::chrono::milliseconds timeout) const {
  const auto now = Clock::now();
  if (now >= deadline) return true;
  // Rounding up keeps a remainder such as 0.4 ms from becoming a 0 ms wait that stops short of the
  // deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
  if (token.waitFor(std::min(timeout, left))) return true;
  return deadlineExceeded();
}

base::Error Context::error() const {
  if (deadlineExceeded()) return base::Error("context deadline exceeded", base::Cond::cancelled);
  return base::CancelToken::cancelledError();
}

}  // namespace markwright::instance
