// Claiming the next task, or waiting for one, on behalf of `tasks next`.
#pragma once

#include <optional>
#include <string>

#include "base/cancel.hpp"
#include "base/error.hpp"
#include "session/document.hpp"
#include "session/store.hpp"

namespace markwright::session {

// The error that ends a wait because the stop file exists: "task wait stopped
// by stop file", recognised by Cond::stopped.
base::Error taskWaitStoppedError();

// Runs passes on the calling thread until one of them decides. A pass checks,
// in this order: the stop file (when stopFile is not empty; it wins over a
// pending task), the heartbeat (nothing is claimed while it is unhealthy; an
// unhealthy heartbeat that lasts 1 second fails with "Markwright heartbeat
// unhealthy; verify or restart the server: <cause>"), and the queue
// (ClaimNext; a task, an error, or without wait an empty queue ends it).
// Passes run every 250 ms and, when watch is set, also on every change in the
// store root, in pending and in the stop file's directory (inotify; when
// that is unavailable the timer alone drives the passes). Returns the claimed
// document, nullopt (only without wait), taskWaitStoppedError(), the token's
// cancellation error (Cond::cancelled) or another error.
base::Result<std::optional<TaskDocument>> next(const Store& store, const base::CancelToken& token,
                                               bool wait, const std::string& stopFile, bool watch);

// next with watching on: the entry the task tool uses. stopFile must be
// absolute or empty.
base::Result<std::optional<TaskDocument>> Next(const Store& store, const base::CancelToken& token,
                                               bool wait, const std::string& stopFile);

}  // namespace markwright::session
