// The task queue on disk.
//
// Layout under <projectRoot>/.codex/tasks:
//   pending/<id>.json    queued, not yet claimed
//   working/<id>.json    claimed by an agent
//   completed/<id>.json  finished successfully   (final)
//   failed/<id>.json     finished with a failure (final)
//   server.json          the server's heartbeat (heartbeat.hpp)
//   .markwright-<digits>.tmp anywhere: a file still being written
//
// Every transition creates the new file before it deletes the old one, so a
// task is never missing from the directories; for a moment it sits in two, and
// readers take the later state of kTaskStates. New files appear only by rename
// or hard link (base/files.hpp), so any number of processes can share the
// queue without a lock: exclusive creation of working/<id>.json admits one
// claimer, exclusive creation of the final file one finisher, and exclusive
// creation of pending/<id>.json one submitter per ID.
//
// A Store holds two paths and nothing else; every operation goes to the file
// system, and a Store may be used from several threads at once. Errors carry
// the path or ID they concern; nothing here logs.
#pragma once

#include <boost/json/value.hpp>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/cancel.hpp"
#include "base/error.hpp"
#include "session/document.hpp"
#include "session/task.hpp"

namespace markwright::session {

// A feedback submission from a page, as the hub hands it over.
struct Submission {
  std::string clientId;        // used as the task ID when it is a valid one
  std::string type;            // "plan.submit" gives a plan; anything else a single selection
  std::string prompt;          // required
  boost::json::value element;  // null when the page sent none
  std::optional<boost::json::array> elements;  // nullopt when absent or null
  std::string pageUrl;
  boost::json::value viewport;  // null when absent
};

// A task found by Scan: its record and the state directory holding it.
struct StoredTask {
  Task task;
  std::string state;
};

// Task ID (the "id" inside the file) -> what Scan found.
using ScanResult = std::unordered_map<std::string, StoredTask>;

class Store {
 public:
  const std::string& projectRoot() const { return projectRoot_; }
  const std::string& root() const { return root_; }

  // root/<state>/<id>.json
  std::string taskPath(std::string_view state, std::string_view id) const;

  // Writes a new pending task and returns its record. The ID is the client's
  // when valid, else a fresh newID(). Fails with "feedback prompt is required"
  // for an empty prompt and "task already exists" (Cond::already_exists) when
  // the ID is present in any state, including a pending file created by a
  // simultaneous submission.
  base::Result<Task> Enqueue(const Submission& submission) const;

  // Claims the oldest claimable pending task (by "createdAt", then file name;
  // a missing or unparsable time counts as the earliest) and returns it as
  // written to working. Returns nullopt when nothing could be claimed. A
  // pending file that cannot be read or does not match its name blocks every
  // claim until it is repaired or removed. The token is tested before each
  // candidate.
  base::Result<std::optional<TaskDocument>> ClaimNext(const base::CancelToken& token) const;

  // Whether root/<state>/<id>.json exists (not following symbolic links) for
  // any of the states.
  base::Result<bool> hasState(std::string_view id,
                              std::initializer_list<std::string_view> states) const;

  // The document of a claimed, unfinished task.
  base::Result<TaskDocument> workingTask(std::string_view id) const;

  // Records a progress message on a working task.
  base::Status Progress(std::string_view id, std::string_view message) const;

  // Saves the result of a working task as final state "completed" or
  // "failed" and removes its working file.
  base::Status Finish(std::string_view id, std::string_view finalState, std::string_view result,
                      const std::vector<std::string>& changedFiles) const;

  // Reads every task of every state. Files that vanish meanwhile, do not
  // decode or carry an invalid "id" are skipped; any other read error fails
  // the scan.
  base::Result<ScanResult> Scan() const;

 private:
  friend base::Result<Store> NewStore(std::string projectRoot);
  Store(std::string projectRoot, std::string root)
      : projectRoot_(std::move(projectRoot)), root_(std::move(root)) {}

  std::string projectRoot_;
  std::string root_;
};

// Opens the store of an absolute project root, creating the state directories
// (mode 0755, parents included) when missing: "create task directory: ...".
base::Result<Store> NewStore(std::string projectRoot);

// Reads one task file whose name implies id: "task is not a regular file: %s"
// for anything but a regular file (a symbolic link included), "invalid task
// %s: ..." when it is not a JSON object, "task ID does not match filename: %s"
// when it is no valid record or its "id" differs. A failure to examine or read
// the file is returned as the system error (Cond::not_found when missing).
base::Result<TaskDocument> readTask(const std::string& path, std::string_view id);

}  // namespace markwright::session
