// The hub's watch loop: on a thread of its own it rewrites the heartbeat
// every second and compares the task files with what it saw 150 ms earlier,
// turning each change into an event for every open page:
//   working and not before             -> task.claimed
//   a new agentStatus "updatedAt"      -> task.status
//   completed / failed and not before  -> task.completed / task.failed
// Tasks present at the start give events only when they change later.
#pragma once

#include <string>
#include <thread>

#include "base/cancel.hpp"
#include "session/fanout.hpp"
#include "session/store.hpp"

namespace markwright::session {

class WatchLoop {
 public:
  // Starts the loop; the first heartbeat must already be written.
  WatchLoop(Store store, std::string serverUrl, std::string startedAt, Subscribers& subscribers);
  // Stops the loop (a pass under way finishes first) and deletes server.json.
  // Returns when the loop has ended; later calls return at once.
  void stop();
  ~WatchLoop();

 private:
  void run();

  Store store_;
  std::string url_;
  std::string startedAt_;
  Subscribers& subscribers_;
  base::CancelToken stop_;
  std::thread thread_;
};

}  // namespace markwright::session
