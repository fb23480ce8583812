// Delivery of events to every open page.
//
// Each subscriber (one per websocket connection) has a queue of at most 32
// event texts. broadcast() offers an event to every queue without waiting:
// a full queue drops the event for that subscriber alone. A subscriber learns
// of new events through its notify callback, called after the event is
// queued and without any lock held, and takes them with drain().
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace markwright::session {

// The compact JSON text of an event and its line feed: "type", then
// "message" unless empty, then "data" unless null.
std::string encodeEvent(std::string_view type, std::string_view message,
                        const boost::json::value& data);

class Subscription {
 public:
  static constexpr std::size_t kCapacity = 32;

  // Called (from the broadcasting thread) after each queued event; set once,
  // before the subscription is registered.
  explicit Subscription(std::function<void()> notify) : notify_(std::move(notify)) {}

  // Takes every queued event, oldest first.
  std::vector<std::string> drain();
  // True once unsubscribed; nothing is queued after that.
  bool closed();

 private:
  friend class Subscribers;
  bool offer(const std::shared_ptr<const std::string>& event);
  void close();

  std::function<void()> notify_;
  std::mutex mu_;
  std::deque<std::shared_ptr<const std::string>> queue_;  // guarded by mu_
  bool closed_ = false;                                   // guarded by mu_
};

class Subscribers {
 public:
  void subscribe(const std::shared_ptr<Subscription>& s);
  // Removes the subscription and closes it.
  void unsubscribe(const std::shared_ptr<Subscription>& s);
  // Offers one event to every subscriber; never blocks on one.
  void broadcast(std::string_view type, std::string_view message, const boost::json::value& data);
  std::size_t size();

 private:
  std::mutex mu_;
  std::set<std::shared_ptr<Subscription>> subs_;  // guarded by mu_
};

}  // namespace markwright::session
