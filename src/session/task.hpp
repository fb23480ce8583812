// The task record, its identifiers and its JSON form.
//
// A task is one JSON object in <project>/.codex/tasks/<state>/<id>.json; the
// directory holding the file is its state. The record is written whole only
// when a task is queued, with its members in this order (members marked * are
// left out when empty):
//
//   "version"      1
//   "id"           the task ID, equal to the file name without ".json"
//   "type"         "single" or "plan"
//   "status"       mirror of the state directory
//   "createdAt"    when queued; orders the queue
//   "startedAt"*   when claimed
//   "completedAt"* when finished
//   "projectRoot"  absolute path of the frontend project
//   "prompt"       the developer's instruction
//   "pageUrl"      the page the feedback was given on
//   "viewport"*    as the page sent it (left out when null)
//   "selections"   array of the page's selections, or null
//   "result"*      completion summary or failure reason
//   "changedFiles"* changed source paths as the agent reported them
//   "agentStatus"* the latest TaskStatus
//
// Later changes go through TaskDocument (document.hpp), which keeps members
// this program does not know.
#pragma once

#include <array>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "session/agent_status.hpp"

namespace markwright::session {

inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kWorking = "working";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kFailed = "failed";

// The state directories, in the order every operation visits them. When one
// ID shows up in two of them (for a moment during every transition), the
// later one is the task's state.
inline constexpr std::array<std::string_view, 4> kTaskStates = {kPending, kWorking, kCompleted,
                                                                kFailed};

// Whether id is 1 to 100 ASCII letters, digits, '_' or '-'. Everything that
// names a file after an ID from outside checks this first.
bool isTaskID(std::string_view id);

// 12 random bytes from the system's secure source as 24 lower-case hex digits.
std::string newID();

// The current time as timestamp text (base/timestamp.hpp).
std::string now();

// The latest status an agent reported for a task. Members in this order;
// "message" is left out when empty.
struct TaskStatus {
  std::string taskId;
  AgentStatus status;
  std::string message;
  std::string updatedAt;  // a new value means a new report
};

std::string encodeTaskStatus(const TaskStatus& status);

struct Task {
  std::int64_t version = 1;
  std::string id;
  std::string type;
  std::string status;
  std::string createdAt;
  std::string startedAt;
  std::string completedAt;
  std::string projectRoot;
  std::string prompt;
  std::string pageUrl;
  boost::json::value viewport;    // null when none
  boost::json::value selections;  // an array, or null
  std::string result;
  // nullopt when the file has no such member (or null there).
  std::optional<std::vector<std::string>> changedFiles;
  std::optional<TaskStatus> agentStatus;
};

// The record's compact JSON. Fails only for a non-finite number inside
// "viewport" or "selections".
base::Result<std::string> encodeTask(const Task& task);

// Reads a record from a parsed task file. Members the record does not define
// are ignored and null leaves a member empty; a member of the wrong JSON type
// (a string "version", say), a fractional or oversized "version", or a number
// out of double range inside "viewport" or "selections" is an error.
base::Result<Task> decodeTask(boost::json::value&& value);

}  // namespace markwright::session
