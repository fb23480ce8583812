// The agent launcher: starts a coding agent in the project with a generated
// prompt and passes its exit code on.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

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

  // The agent's argument list for the selected command ("codex {prompt}",
  // "claude {prompt}" or the --agent text), with every "{prompt}" replaced by
  // prompt, or the prompt appended as the last argument when no word holds
  // the placeholder. Fails when the options are inconsistent, the text does
  // not split, there is no executable or the executable holds "{prompt}".
  base::Result<std::vector<std::string>> command(std::string_view prompt) const;
};

// Defines --launch-agent, --agent, --codex and --claude on the main option set.
void defineLaunchFlags(base::FlagSet& flags, LaunchOptions& options);

// Runs the agent in the (absolute) project root with the generated prompt,
// shares the launcher's terminal and environment with it and waits for it;
// when interrupt is cancelled the agent gets SIGINT and, 5 seconds later,
// SIGKILL. When the agent ends with a non-zero exit code, the error carries
// Cond::exit_status with that code. The streams are flushed before the agent
// starts; the agent itself uses descriptors 0, 1 and 2.
base::Status runAgent(const base::CancelToken& interrupt, const LaunchOptions& launch,
                      const ServerOptions& server, std::istream& in, std::ostream& out,
                      std::ostream& err);

}  // namespace markwright::app
