// Running the agent as a child process that shares the launcher's terminal.
#pragma once

#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "base/error.hpp"

namespace markwright::app {

// Starts argv[0] with the arguments argv[1..] in the directory cwd, with the
// launcher's standard streams and environment, and waits for it to end.
// argv[0] is either a path (used as is; it should be absolute because the
// child changes into cwd) or a bare name looked up on PATH. The child gets
// an empty signal mask, default signal dispositions and no descriptors but
// 0, 1 and 2.
//
// When interrupt is cancelled while the child runs, the child is sent
// SIGINT (or killed at once when that cannot be delivered) and killed if it
// still runs 5 seconds later; the wait goes on until it has ended.
//
// Returns success when the child exited with code 0 and was not
// interrupted. Otherwise the error is the reason it could not start, "exit
// status N" (Cond::exit_status with code N), "signal: <name>" when a signal
// ended it, or the cancellation when it was interrupted and still exited 0.
// Call from one thread at a time per child; blocks until the child is reaped.
base::Status runChild(const base::CancelToken& interrupt, const std::vector<std::string>& argv,
                      const std::string& cwd);

}  // namespace markwright::app
