#include "app/launch.hpp"

namespace markwright::app {

void defineLaunchFlags(base::FlagSet& flags, LaunchOptions& options) {
  flags.boolFlag("launch-agent", &options.enabled, false,
                 "launch an agent; requires --agent, --codex, or --claude");
  flags.stringFlag("agent", &options.agent, "",
                   "agent command with optional {prompt} placeholder; requires --launch-agent");
  flags.boolFlag("codex", &options.codex, false, "select Codex; requires --launch-agent");
  flags.boolFlag("claude", &options.claude, false, "select Claude Code; requires --launch-agent");
}

base::Status runAgent(const base::CancelToken&, const LaunchOptions&, const ServerOptions&,
                      std::istream&, std::ostream&, std::ostream&) {
  return base::fail("the agent launcher is not built yet");
}

}  // namespace markwright::app
