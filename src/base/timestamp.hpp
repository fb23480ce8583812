// Timestamps as the task store writes and reads them.
//
// Written: UTC as RFC 3339 with up to nine fraction digits, trailing zeros of
// the fraction dropped (and the point with them when it is zero), zone "Z":
// 2025-03-04T05:06:07.1234Z. Read: RFC 3339 with any number of fraction
// digits (beyond nine they are cut off) and "Z" or a numeric offset.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace markwright::base {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

std::string formatTimestamp(Timestamp t);

// The current time as timestamp text.
std::string nowTimestamp();

// Fails with `parsing time "<text>" as RFC 3339: <reason>`.
Result<Timestamp> parseTimestamp(std::string_view text);

}  // namespace markwright::base
