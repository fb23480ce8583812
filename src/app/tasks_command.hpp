// The agent's task tool: `markwright tasks <next|complete|progress|fail>`.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "base/error.hpp"

namespace markwright::app {

// Runs one task command with the arguments after "tasks". Results go to out
// as JSON lines; option errors and usage on request go to err.
base::Status runTasks(const base::CancelToken& interrupt, const std::vector<std::string>& args,
                      std::ostream& out, std::ostream& err);

}  // namespace markwright::app
