// The newcomer's side of a replacement: confirming that a recorded instance
// is still there and asking it to give way.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "instance/context.hpp"

namespace markwright::instance {

// Time limits of the replacement protocol.
inline constexpr std::chrono::milliseconds kRequestLimit{1000};
inline constexpr std::chrono::milliseconds kReleaseLimit{6000};
inline constexpr std::chrono::milliseconds kPollInterval{50};

// Stops the instance that the record (target key, url, token) names, if it
// still answers as that instance: asks "/__markwright/instance" who it is,
// posts "/__markwright/shutdown" and waits up to 6 seconds until it no
// longer answers as itself. Success means that nothing (or nothing of ours
// for this key) answers at url any more. Errors: "previous Markwright is
// unresponsive: %w", "stop previous Markwright: %w", "previous Markwright
// refused replacement: HTTP %d", "previous Markwright did not release its
// listener", or the context's error. Runs on the caller's thread.
base::Status stopRegistered(const Context& ctx, std::string_view target, const std::string& url,
                            std::string_view token);

}  // namespace markwright::instance
