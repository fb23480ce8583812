// The per-user runtime directory that holds every target's lock and record.
#pragma once

#include <string>

#include "base/error.hpp"

namespace markwright::instance {

// The directory named by MARKWRIGHT_RUNTIME_DIR when set and not empty, else
// <temporary directory>/markwright-instances-<first 16 hex digits of the
// SHA-256 of $HOME>. It is created with missing parents, must be a real
// directory (a symbolic link is refused with "instance runtime path must be
// a directory: <path>") and is left with permission 0700. Other failures
// are the system's errors ("mkdir <path>: ...", "chmod <path>: ...").
// Reads the environment; call from one thread at a time with setenv.
base::Result<std::string> runtimeDirectory();

}  // namespace markwright::instance
