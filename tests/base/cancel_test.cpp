/*
 * Exercises CancelToken through each way of observing it: onCancel subscriptions, blocking
 * waitFor, the cancelled() query and a pollable file descriptor, plus tokens derived with child()
 * and withTimeout(). The tests check that subscribers run once however often cancel() is called,
 * that dropping a subscription handle unregisters it, and that cancellation flows only from parent
 * to child.
 */
#include "base/cancel.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

namespace markwright::base {
namespace {

using namespace std::chrono_literals;

TEST(Cancel, WaitersAndSubscribersSeeOneCancel) {
  CancelToken t;
  std::atomic<int> calls{0};
  auto sub = t.onCancel([&] { ++calls; });
  // The 60-second bound only guards against a hang; a true result means cancel() woke the waiter,
  // not the timeout.
  std::thread waiter([&] { EXPECT_TRUE(t.waitFor(60s)); });
  EXPECT_FALSE(t.cancelled());
  t.cancel();
  // The repeated cancel() is a no-op, which is why calls is still 1 below.
  t.cancel();
  waiter.join();
  EXPECT_TRUE(t.cancelled());
  EXPECT_EQ(calls.load(), 1);
  // Subscribing late runs the callback at once.
  auto late = t.onCancel([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(Cancel, DroppedSubscriptionIsNotCalled) {
  CancelToken t;
  bool called = false;
  {
    auto sub = t.onCancel([&] { called = true; });
  }
  t.cancel();
  EXPECT_FALSE(called);
}

TEST(Cancel, ChildFollowsParentButNotTheOtherWay) {
  CancelToken parent;
  CancelToken a = parent.child();
  CancelToken b = parent.child();
  a.cancel();
  EXPECT_FALSE(parent.cancelled());
  EXPECT_FALSE(b.cancelled());
  parent.cancel();
  EXPECT_TRUE(b.cancelled());
}

TEST(Cancel, TimeoutCancelsChild) {
  CancelToken parent;
  CancelToken bounded = parent.withTimeout(10ms);
  EXPECT_TRUE(bounded.waitFor(60s));
  EXPECT_FALSE(parent.cancelled());
}

TEST(Cancel, FdBecomesReadable) {
  CancelToken t;
  pollfd p{t.fd(), POLLIN, 0};
  // A zero timeout makes poll return at once, and 0 means the descriptor is not yet readable
  // before cancel().
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  std::thread canceller([&] { t.cancel(); });
  EXPECT_EQ(::poll(&p, 1, 60000), 1);
  canceller.join();
}

}  // namespace
}  // namespace markwright::base
