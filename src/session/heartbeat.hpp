// The server's heartbeat: root/server.json, written by the hub when it starts,
// rewritten every second by its watch loop and deleted when it stops. A task
// command claims nothing while the heartbeat is missing or stale.
//
// The file holds, in the stored JSON form and in this order:
//   "pid"        the server's process ID
//   "url"        "http://" + host + ":" + port the server listens on
//   "startedAt"  when the hub was created (the same in every write of a run)
//   "updatedAt"  when this write was made
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "base/timestamp.hpp"
#include "session/store.hpp"

namespace markwright::session {

struct ServerState {
  std::int64_t pid = 0;
  std::string url;
  std::string startedAt;
  std::string updatedAt;
};

std::string serverStatePath(const Store& store);

// Writes server.json by atomic replacement.
base::Status WriteServerState(const Store& store, std::int64_t pid, const std::string& url,
                              const std::string& startedAt, const std::string& updatedAt);

// Deletes server.json, ignoring failures.
void RemoveServerState(const Store& store);

// Healthy when server.json reads and decodes, "pid" > 0, "url" is not empty
// and "updatedAt" lies within 4 seconds (either way, ends included) of now.
// Otherwise the read, decode or parse error, or "missing server identity or
// stale updatedAt in server.json".
base::Status checkHeartbeat(const Store& store);
base::Status checkHeartbeat(const Store& store, base::Timestamp now);

}  // namespace markwright::session
