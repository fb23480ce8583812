/*
 * Writes, removes and checks server.json under the store root, which holds a running proxy's pid,
 * URL and times. WriteServerState builds the JSON by hand and writes it atomically in indented
 * form. checkHeartbeat reads the file back through decodeServerState. It passes only when
 * updatedAt is within four seconds of now, pid is positive and url is non-empty. The one-argument
 * form supplies the current system time, in nanoseconds, to the two-argument form.
 */
#include "session/heartbeat.hpp"

#include "base/files.hpp"
#include "base/json_form.hpp"

namespace markwright::session {
namespace json = base::json;
namespace {

// Unknown keys are ignored and null values are skipped as if absent. A present pid must be an
// integer, and url, startedAt and updatedAt must be strings.
base::Result<ServerState> decodeServerState(const boost::json::value& value) {
  if (!value.is_object()) return base::fail("server.json does not hold an object");
  ServerState state;
  for (const auto& member : value.get_object()) {
    const std::string_view key = member.key();
    const boost::json::value& v = member.value();
    if (v.is_null()) continue;
    if (key == "pid") {
      if (!v.is_int64()) return base::fail("server.json: \"pid\" is not an integer");
      state.pid = v.get_int64();
      continue;
    }
    std::string* target = key == "url"         ? &state.url
                          : key == "startedAt" ? &state.startedAt
                          : key == "updatedAt" ? &state.updatedAt
                                               : nullptr;
    if (target == nullptr) continue;
    if (!v.is_string())
      return base::fail("server.json: \"" + std::string(key) + "\" is not a string");
    target->assign(v.get_string().data(), v.get_string().size());
  }
  return state;
}

}  // namespace

std::string serverStatePath(const Store& store) { return store.root() + "/server.json"; }

base::Status WriteServerState(const Store& store, std::int64_t pid, const std::string& url,
                              const std::string& startedAt, const std::string& updatedAt) {
  std::string text = "{\"pid\":" + std::to_string(pid) + ",\"url\":";
  json::appendString(text, url);
  text += ",\"startedAt\":";
  json::appendString(text, startedAt);
  text += ",\"updatedAt\":";
  json::appendString(text, updatedAt);
  text += '}';
  return base::writeAtomicJSON(serverStatePath(store), json::indent(text));
}

// Any error from the removal is discarded, so the call does not report a missing file.
void RemoveServerState(const Store& store) { (void)base::removePath(serverStatePath(store)); }

base::Status checkHeartbeat(const Store& store) {
  return checkHeartbeat(store, std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now()));
}

base::Status checkHeartbeat(const Store& store, base::Timestamp now) {
  auto text = base::readFile(serverStatePath(store));
  if (!text) return std::unexpected(text.error());
  auto value = json::parse(*text);
  if (!value) return std::unexpected(value.error());
  auto state = decodeServerState(*value);
  if (!state) return std::unexpected(state.error());
  auto updated = base::parseTimestamp(state->updatedAt);
  if (!updated) return std::unexpected(updated.error());
  // The age is negative when updatedAt lies ahead of now. Both directions allow four seconds, so
  // an updatedAt 3 s ahead passes and one 5 s old fails.
  const auto age = now - *updated;
  constexpr auto kLimit = std::chrono::seconds(4);
  // A stale time, a non-positive pid or an empty url all fail with the same message.
  if (age < -kLimit || age > kLimit || state->pid <= 0 || state->url.empty()) {
    return base::fail("missing server identity or stale updatedAt in server.json");
  }
  return {};
}

}  // namespace markwright::session
