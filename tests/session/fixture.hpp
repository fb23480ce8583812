// A task store in a fresh temporary project, and small file helpers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "base/cancel.hpp"
#include "base/timestamp.hpp"
#include "session/heartbeat.hpp"
#include "session/store.hpp"
#include "support/process.hpp"

namespace markwright::session {

// Reads the whole file in binary mode. A file that cannot be opened yields an empty string.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates or creates the file. A write error is not reported.
inline void spit(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A pending-file body with the given id and createdAt (omitted when empty).
inline std::string taskJson(const std::string& id, const std::string& createdAt = "",
                            const std::string& extra = "") {
  // extra is pasted raw inside the object, so it must start with a comma.
  std::string text =
      "{\"version\":1,\"id\":\"" + id + "\",\"type\":\"single\",\"status\":\"pending\"";
  if (!createdAt.empty()) text += ",\"createdAt\":\"" + createdAt + "\"";
  text += ",\"prompt\":\"p\",\"selections\":null" + extra + "}";
  return text;
}

class StoreTest : public ::testing::Test {
 protected:
  // project_ is declared before store_, so the temporary directory exists before the store opens
  // in it.
  StoreTest() : store_(*NewStore(project_.path())) {}

  std::string path(std::string_view state, std::string_view id) const {
    return store_.taskPath(state, id);
  }
  bool exists(std::string_view state, std::string_view id) const {
    std::error_code ec;
    // symlink_status makes a dangling symlink count as existing.
    return std::filesystem::exists(std::filesystem::symlink_status(path(state, id), ec));
  }
  void put(std::string_view state, const std::string& id, const std::string& text) {
    spit(path(state, id), text);
  }
  // Names in a state directory (or the root for "").
  std::set<std::string> names(std::string_view state) const {
    std::set<std::string> out;
    const std::string dir =
        state.empty() ? store_.root() : store_.root() + "/" + std::string(state);
    // Throws if the directory does not exist.
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      out.insert(e.path().filename().string());
    }
    return out;
  }
  // Whether any state directory or the root holds a temporary file.
  bool anyTemporary() const {
    // Temporary files are recognised by their ".markwright-" name prefix.
    for (const auto& e : std::filesystem::recursive_directory_iterator(store_.root())) {
      if (e.path().filename().string().starts_with(".markwright-")) return true;
    }
    return false;
  }
  void healthy() {
    const std::string t = base::nowTimestamp();
    // Both timestamps are now and the pid is this process, so a later checkHeartbeat sees a fresh
    // record.
    ASSERT_TRUE(WriteServerState(store_, ::getpid(), "http://localhost:3100", t, t));
  }

  testing::TempDir project_;
  Store store_;
};

// Keeps server.json fresh, as a running server does, until destroyed.
class HeartbeatKeeper {
 public:
  explicit HeartbeatKeeper(const Store& store) : store_(store) {
    // The first beat comes before the thread starts, so server.json already exists when the
    // constructor returns. After that it is rewritten every 200 ms.
    beat();
    thread_ = std::thread([this] {
      while (!stop_.waitFor(std::chrono::milliseconds(200))) beat();
    });
  }
  ~HeartbeatKeeper() {
    // Cancelling wakes waitFor at once, so join does not wait out the rest of a 200 ms interval.
    stop_.cancel();
    thread_.join();
  }

 private:
  void beat() {
    const std::string t = base::nowTimestamp();
    (void)WriteServerState(store_, ::getpid(), "http://localhost:3100", t, t);
  }
  Store store_;
  base::CancelToken stop_;
  std::thread thread_;
};

}  // namespace markwright::session
