/*
 * Encodes events as one JSON line each and fans them out to subscriptions. broadcast encodes once
 * and shares the text through a shared_ptr. It offers the text to every registered Subscription
 * under the set's lock, then calls the notify callback of each one that accepted it after that
 * lock is released. The subscriber side later copies the texts out with drain. Where both locks
 * are held, the set's lock is taken before a subscription's.
 */
#include "session/fanout.hpp"

#include "base/json_form.hpp"

namespace markwright::session {

std::string encodeEvent(std::string_view type, std::string_view message,
                        const boost::json::value& data) {
  std::string out = "{\"type\":";
  base::json::appendString(out, type);
  if (!message.empty()) {
    out += ",\"message\":";
    base::json::appendString(out, message);
  }
  if (!data.is_null()) {
    out += ",\"data\":";
    std::string encoded;
    // If data cannot be encoded, the member is still written as null, so the line stays valid
    // JSON.
    if (base::json::appendValue(encoded, data)) {
      out += encoded;
    } else {
      out += "null";
    }
  }
  out += "}\n";
  return out;
}

std::vector<std::string> Subscription::drain() {
  std::deque<std::shared_ptr<const std::string>> taken;
  {
    std::lock_guard lock(mu_);
    // Swapping under the lock and copying outside it keeps the lock short. Events queued after the
    // swap wait for the next drain.
    taken.swap(queue_);
  }
  std::vector<std::string> out;
  out.reserve(taken.size());
  for (auto& e : taken) out.push_back(*e);
  return out;
}

bool Subscription::closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

bool Subscription::offer(const std::shared_ptr<const std::string>& event) {
  std::lock_guard lock(mu_);
  // A full queue rejects the event for this subscriber only, and the event is not queued later.
  if (closed_ || queue_.size() >= kCapacity) return false;
  queue_.push_back(event);
  return true;
}

void Subscription::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // Closing also drops any events not yet drained.
  queue_.clear();
}

void Subscribers::subscribe(const std::shared_ptr<Subscription>& s) {
  std::lock_guard lock(mu_);
  subs_.insert(s);
}

void Subscribers::unsubscribe(const std::shared_ptr<Subscription>& s) {
  std::lock_guard lock(mu_);
  subs_.erase(s);
  s->close();
}

void Subscribers::broadcast(std::string_view type, std::string_view message,
                            const boost::json::value& data) {
  const auto event = std::make_shared<const std::string>(encodeEvent(type, message, data));
  std::vector<std::shared_ptr<Subscription>> woken;
  {
    std::lock_guard lock(mu_);
    for (const auto& s : subs_) {
      if (s->offer(event)) woken.push_back(s);
    }
  }
  for (const auto& s : woken) {
    // Callbacks run with no lock held, so a callback that calls broadcast or unsubscribe does not
    // deadlock on the set's mutex.
    if (s->notify_) s->notify_();
  }
}

std::size_t Subscribers::size() {
  std::lock_guard lock(mu_);
  return subs_.size();
}

}  // namespace markwright::session
