// The agent's command line: splitting an --agent text into words, the Codex
// permission overrides and the generated prompt. Pure functions of their
// input, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace markwright::app {

// Splits a command text into words without a shell: blanks (any Unicode
// white space) separate words; single quotes keep everything literal; double
// quotes keep everything but \" and \\; outside quotes a backslash makes the
// next quote, backslash or white-space character literal. A backslash before
// any other character (or at the end) is kept. Two quotes in a row make an
// empty word. Fails with "--agent has an unterminated quote".
base::Result<std::vector<std::string>> splitAgentCommand(std::string_view command);

// The eight configuration overrides that give Codex a "markwright"
// permission profile with write access to <projectRoot>/.codex/tasks and
// network access. projectRoot must be absolute.
std::vector<std::string> codexPermissions(std::string_view projectRoot);

// The prompt that tells the agent how to run the feedback loop with this
// executable for the given project and server options.
std::string agentPrompt(std::string_view executable, std::string_view projectRoot,
                        std::string_view target, std::string_view host, std::int64_t port);

}  // namespace markwright::app
