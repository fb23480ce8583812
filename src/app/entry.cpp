/*
 * Dispatches the command line. A leading tasks word hands the rest to runTasks. Otherwise the
 * launch and server flags are parsed, and runAgent or runServer runs with the token of a scoped
 * interrupt handler. Failures end the process through fatal or exitNow, which flush the standard
 * streams and leave with _Exit, skipping destructors and atexit handlers.
 */
#include "app/entry.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/launch.hpp"
#include "app/server.hpp"
#include "app/tasks_command.hpp"
#include "base/cancel.hpp"
#include "base/flags.hpp"
#include "base/log.hpp"
#include "base/quote.hpp"

namespace markwright::app {
namespace {

constexpr const char* kUsageHeader =
    "Usage: markwright [server options]\n"
    "       markwright --launch-agent --agent 'COMMAND {prompt}'\n"
    "       markwright --launch-agent --codex | --launch-agent --claude\n"
    "       markwright tasks <next|complete|progress|fail> --help\n";

// std::_Exit neither flushes stdio nor runs destructors, so both the C++ and the C streams are
// flushed first.
[[noreturn]] void exitNow(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

int runTaskMode(const std::vector<std::string>& args) {
  // result outlives the block, but any failure already ends the process inside it through fatal.
  base::Status result;
  {
    base::InterruptHandling interrupts;
    result = runTasks(interrupts.token(), args, std::cout, std::cerr);
    if (!result) fatal(result.error());
    std::cout.flush();
  }
  return 0;
}

}  // namespace

void fatal(const base::Error& error) {
  base::log::error("markwright", {{"error", error.message()}});
  exitNow(1);
}

int run(int argc, char** argv) {
  // argv[0] is skipped when present; an argc of zero gives an empty list.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  // The task tool takes over before any option is defined.
  if (!args.empty() && args[0] == "tasks") {
    // Checked before any flag is defined, so the task tool's own options never reach this flag
    // set.
    return runTaskMode(std::vector<std::string>(args.begin() + 1, args.end()));
  }

  base::FlagSet flags(std::cerr);
  flags.setUsage([&flags] {
    std::cerr << kUsageHeader;
    flags.printDefaults(std::cerr);
  });

  LaunchOptions launch;
  defineLaunchFlags(flags, launch);

  ServerOptions server;
  flags.stringFlag("target", &server.target, "http://localhost:3000",
                   "frontend dev server URL (replaces Markwright instances for the same frontend)");
  flags.stringFlag("host", &server.host, "localhost", "address to listen on");
  flags.intFlag("port", &server.port, 3100, "port to listen on");
  flags.stringFlag("project-root", &server.projectRoot, "",
                   "project root given to the coding agent (default: current directory)");

  if (auto parsed = flags.parse(args); !parsed) {
    // A help request exits 0; any other parse error exits 2.
    exitNow(parsed.error().is(base::Cond::help) ? 0 : 2);
  }
  if (!flags.args().empty()) {
    fatal(base::Error("unexpected argument " + base::quote(flags.args().front()) +
                      "; use --help"));
  }

  {
    base::InterruptHandling interrupts;
    if (launch.requested()) {
      auto result = runAgent(interrupts.token(), launch, server, std::cin, std::cout, std::cerr);
      if (!result) {
        // When the error carries an exit status, the launcher exits with that same code rather
        // than 1.
        if (const base::Error* exit = result.error().find(base::Cond::exit_status)) {
          exitNow(exit->code());
        }
        fatal(result.error());
      }
    } else if (auto result = runServer(interrupts.token(), server); !result) {
      fatal(result.error());
    }
  }
  std::cout.flush();
  return 0;
}

}  // namespace markwright::app
