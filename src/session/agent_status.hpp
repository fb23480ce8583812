// The status word an agent reports for the task it works on ("agentStatus"
// "status" in a task file, "status" of a task.status event).
#pragma once

#include <string>
#include <string_view>

namespace markwright::session {

// Any text is read back as it stands; this program itself writes only
// kAgentWorking.
using AgentStatus = std::string;

inline constexpr std::string_view kAgentWorking = "working";

}  // namespace markwright::session
