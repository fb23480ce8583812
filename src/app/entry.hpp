// The program's entry: chooses the mode from the command line, installs the
// interrupt handling, runs the mode's driver and turns its result into the
// exit status (0 success, 1 reported error, 2 option parse error, or a
// launched agent's own exit code).
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace markwright::app {

int run(int argc, char** argv);

// Logs the error at ERROR as "markwright error=..." and ends the process with
// status 1.
[[noreturn]] void fatal(const base::Error& error);

}  // namespace markwright::app
