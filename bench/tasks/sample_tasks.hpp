// Realistic task submissions for the benchmarks: plans whose selections hold
// element snapshots with a few KB of markup each.
#pragma once

#include <string>

#include "session/store.hpp"

namespace markwright::bench {

// A plan submission with `selections` entries, each holding one snapshot.
session::Submission samplePlan(const std::string& id, int selections = 2);

// A fresh temporary directory (not removed: benchmarks run once).
std::string makeTempDir();

}  // namespace markwright::bench
