/*
 * Converts task records between parsed JSON and compact text, and makes task IDs and timestamps.
 * decodeTask walks the object's members once and hands each known key to decodeString, decodeAny
 * or decodeTaskStatus; it stops at the first error and passes over unknown keys. encodeTask builds
 * the text by hand in a fixed member order. appendMember places the commas by looking at what the
 * buffer already holds, so every object is built in a string of its own that starts with "{".
 */
#include "session/task.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cmath>
#include <memory>

#include "base/json_form.hpp"
#include "base/timestamp.hpp"

namespace markwright::session {
namespace json = base::json;
namespace {

// All three numeric kinds map to "number", so error text never shows how the parser stored a
// number. The trailing return only runs for a kind outside the listed enumerators.
std::string_view kindName(boost::json::kind kind) {
  switch (kind) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

// For example, a string in "version" gives: cannot decode string as integer in "version".
base::Error typeError(const boost::json::value& value, std::string_view member,
                      std::string_view want) {
  return base::Error("cannot decode " + std::string(kindName(value.kind())) + " as " +
                     std::string(want) + " in \"" + std::string(member) + "\"");
}

base::Status decodeString(const boost::json::value& value, std::string_view member,
                          std::string& out) {
  // Null leaves out untouched, so the field keeps its default empty string.
  if (value.is_null()) return {};
  if (!value.is_string()) return std::unexpected(typeError(value, member, "string"));
  // Copies by pointer and size, so embedded NUL bytes survive.
  out.assign(value.get_string().data(), value.get_string().size());
  return {};
}

// A number that does not fit a double is read as infinity; such a value
// cannot come from valid JSON that this program would accept.
bool allFinite(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::double_:
      return std::isfinite(value.get_double());
    case boost::json::kind::array:
      for (const auto& element : value.get_array()) {
        if (!allFinite(element)) return false;
      }
      return true;
    case boost::json::kind::object:
      for (const auto& member : value.get_object()) {
        if (!allFinite(member.value())) return false;
      }
      return true;
    default:
      return true;
  }
}

// Takes the parsed value by non-const reference because it moves out of it, consuming that part of
// the caller's tree.
base::Status decodeAny(boost::json::value& value, std::string_view member,
                       boost::json::value& out) {
  // The check runs before the move, so a rejected value leaves out unchanged.
  if (!allFinite(value)) {
    return base::fail("number out of range in \"" + std::string(member) + "\"");
  }
  // Move-construct so the value keeps the storage it was parsed into; an
  // assignment across storages would copy it node by node.
  std::destroy_at(&out);
  std::construct_at(&out, std::move(value));
  return {};
}

// Member names in errors carry the "agentStatus." prefix, so a message points into the nested
// object. Unknown keys are skipped, and missing ones stay empty.
base::Result<TaskStatus> decodeTaskStatus(const boost::json::object& object) {
  TaskStatus status;
  for (const auto& member : object) {
    const std::string_view key = member.key();
    base::Status s;
    if (key == "taskId") {
      s = decodeString(member.value(), "agentStatus.taskId", status.taskId);
    } else if (key == "status") {
      s = decodeString(member.value(), "agentStatus.status", status.status);
    } else if (key == "message") {
      s = decodeString(member.value(), "agentStatus.message", status.message);
    } else if (key == "updatedAt") {
      s = decodeString(member.value(), "agentStatus.updatedAt", status.updatedAt);
    }
    if (!s) return std::unexpected(s.error());
  }
  return status;
}

// A size above 1 means something already follows the opening "{". So the first member gets no
// comma and every later one does: "{" stays as it is, while {"version":1 gets a ",".
void appendMember(std::string& out, std::string_view name) {
  if (out.size() > 1) out += ',';
  json::appendString(out, name);
  out += ':';
}

void appendStringMember(std::string& out, std::string_view name, std::string_view value) {
  appendMember(out, name);
  json::appendString(out, value);
}

}  // namespace

// Checks byte by byte, so any non-ASCII byte fails, and so do "." and "/". An ID can therefore
// never name a path outside its state directory. "abc_1-Z" passes, "a.b" fails, and 101 valid
// characters fail on length.
bool isTaskID(std::string_view id) {
  if (id.empty() || id.size() > 100) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// getrandom may return fewer bytes than asked for, so the loop keeps filling from where it stopped
// and retries when interrupted by a signal.
std::string newID() {
  unsigned char bytes[12];
  std::size_t have = 0;
  while (have < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + have, sizeof bytes - have, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The kernel's source does not fail once initialised; there is no
      // sound ID without it.
      std::abort();
    }
    have += static_cast<std::size_t>(n);
  }
  // The high nibble comes first, so byte 0x3c becomes "3c". Every digit lies in isTaskID's
  // alphabet, and 12 bytes give 24 characters.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(24);
  for (const unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 0xf];
  }
  return id;
}

std::string now() { return base::nowTimestamp(); }

// Leaving out an empty message loses nothing, because decoding a record without it yields an empty
// message again.
std::string encodeTaskStatus(const TaskStatus& status) {
  std::string out = "{";
  appendStringMember(out, "taskId", status.taskId);
  appendStringMember(out, "status", status.status);
  if (!status.message.empty()) appendStringMember(out, "message", status.message);
  appendStringMember(out, "updatedAt", status.updatedAt);
  out += '}';
  return out;
}

// The only failures come from appendValue on viewport or selections. Everything else is appended
// as text directly.
base::Result<std::string> encodeTask(const Task& task) {
  std::string out = "{";
  appendMember(out, "version");
  // Written as a bare number so decodeTask reads it back as int64.
  out += std::to_string(task.version);
  appendStringMember(out, "id", task.id);
  appendStringMember(out, "type", task.type);
  appendStringMember(out, "status", task.status);
  appendStringMember(out, "createdAt", task.createdAt);
  // An empty time is left out; decodeTask treats a missing member the same as an empty one.
  if (!task.startedAt.empty()) appendStringMember(out, "startedAt", task.startedAt);
  if (!task.completedAt.empty()) appendStringMember(out, "completedAt", task.completedAt);
  appendStringMember(out, "projectRoot", task.projectRoot);
  appendStringMember(out, "prompt", task.prompt);
  appendStringMember(out, "pageUrl", task.pageUrl);
  // Viewport is dropped when null, but selections is always written, as null when it is null.
  if (!task.viewport.is_null()) {
    appendMember(out, "viewport");
    if (auto s = json::appendValue(out, task.viewport); !s) return std::unexpected(s.error());
  }
  appendMember(out, "selections");
  if (auto s = json::appendValue(out, task.selections); !s) return std::unexpected(s.error());
  if (!task.result.empty()) appendStringMember(out, "result", task.result);
  // An empty list is left out just like nullopt, so it decodes back as nullopt.
  if (task.changedFiles && !task.changedFiles->empty()) {
    appendMember(out, "changedFiles");
    out += '[';
    for (std::size_t i = 0; i < task.changedFiles->size(); ++i) {
      if (i > 0) out += ',';
      json::appendString(out, (*task.changedFiles)[i]);
    }
    out += ']';
  }
  if (task.agentStatus) {
    appendMember(out, "agentStatus");
    // Built in a separate string because appendMember's comma test looks at the whole buffer;
    // built in place, a comma would follow the nested "{".
    out += encodeTaskStatus(*task.agentStatus);
  }
  out += '}';
  return out;
}

// Takes an rvalue so that viewport and selections can be moved out of the parsed tree rather than
// copied.
base::Result<Task> decodeTask(boost::json::value&& value) {
  if (!value.is_object()) return std::unexpected(typeError(value, "task", "object"));
  Task task;
  // Starts at 0, not the default of 1, so a file without "version" decodes as version 0.
  task.version = 0;
  for (auto& member : value.get_object()) {
    const std::string_view key = member.key();
    boost::json::value& v = member.value();
    base::Status s;
    if (key == "version") {
      // Only the int64 kind is accepted. 1.5 parses as a double, and a value above the int64 range
      // parses as uint64; both fail as "integer".
      if (v.is_int64()) {
        task.version = v.get_int64();
      } else if (!v.is_null()) {
        s = std::unexpected(typeError(v, key, "integer"));
      }
    } else if (key == "id") {
      s = decodeString(v, key, task.id);
    } else if (key == "type") {
      s = decodeString(v, key, task.type);
    } else if (key == "status") {
      s = decodeString(v, key, task.status);
    } else if (key == "createdAt") {
      s = decodeString(v, key, task.createdAt);
    } else if (key == "startedAt") {
      s = decodeString(v, key, task.startedAt);
    } else if (key == "completedAt") {
      s = decodeString(v, key, task.completedAt);
    } else if (key == "projectRoot") {
      s = decodeString(v, key, task.projectRoot);
    } else if (key == "prompt") {
      s = decodeString(v, key, task.prompt);
    } else if (key == "pageUrl") {
      s = decodeString(v, key, task.pageUrl);
    } else if (key == "result") {
      s = decodeString(v, key, task.result);
    } else if (key == "viewport") {
      s = decodeAny(v, key, task.viewport);
    } else if (key == "selections") {
      // Selections must be an array or null, while viewport accepts any kind.
      if (!v.is_null() && !v.is_array()) {
        s = std::unexpected(typeError(v, key, "array"));
      } else {
        s = decodeAny(v, key, task.selections);
      }
    } else if (key == "changedFiles") {
      if (v.is_null()) {
        task.changedFiles.reset();
      } else if (!v.is_array()) {
        s = std::unexpected(typeError(v, key, "array"));
      } else {
        // When an element is not a string the loop stops. The partial list is stored, but s
        // carries the error and the record is discarded.
        std::vector<std::string> files;
        files.reserve(v.get_array().size());
        for (const auto& element : v.get_array()) {
          files.emplace_back();
          if (s = decodeString(element, key, files.back()); !s) break;
        }
        task.changedFiles = std::move(files);
      }
    } else if (key == "agentStatus") {
      if (v.is_null()) {
        task.agentStatus.reset();
      } else if (!v.is_object()) {
        s = std::unexpected(typeError(v, key, "object"));
      } else if (auto status = decodeTaskStatus(v.get_object()); !status) {
        s = std::unexpected(status.error());
      } else {
        task.agentStatus = std::move(*status);
      }
    }
    // The first bad member ends decoding, and the partly filled record is dropped.
    if (!s) return std::unexpected(s.error());
  }
  return task;
}

}  // namespace markwright::session
