// The agent launcher: starts a coding agent in the project with a generated
// prompt and passes its exit code on.
#pragma once

#include <iosfwd>
#include <string>

#include "app/server.hpp"
#include "base/cancel.hpp"
#include "base/error.hpp"
#include "base/flags.hpp"

namespace markwright::app {

struct LaunchOptions {
  bool enabled = false;  // --launch-agent
  bool codex = false;    // --codex
  bool claude = false;   // --claude
  std::string agent;     // --agent, empty when absent

  bool requested() const { return enabled || codex || claude || !agent.empty(); }
};

// Defines --launch-agent, --agent, --codex and --claude on the main option set.
void defineLaunchFlags(base::FlagSet& flags, LaunchOptions& options);

// Runs the agent and waits for it. When the agent ends with a non-zero exit
// code, the error carries Cond::exit_status with that code.
base::Status runAgent(const base::CancelToken& interrupt, const LaunchOptions& launch,
                      const ServerOptions& server, std::istream& in, std::ostream& out,
                      std::ostream& err);

}  // namespace markwright::app
