// The program's one structured logger.
//
// Each record is one line on standard error:
//   2026/12/16 12:00:00 INFO Markwright is ready url=http://localhost:3100
// Keys and values are written bare unless they are empty or hold a blank,
// "=", '"', a control character, other white space or anything unprintable
// or invalid as UTF-8; then they are quoted with quote(). Safe to call from
// any thread: a record is written with one write call.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace markwright::base::log {

enum class Level { info, warn, error };

using Attrs = std::vector<std::pair<std::string, std::string>>;

// The record as one line, newline included, for the given local time.
std::string format(std::chrono::system_clock::time_point when, Level level,
                   std::string_view message, const Attrs& attrs);

// A key or value as it appears in a line (bare or quoted).
std::string formatValue(std::string_view value);

void write(Level level, std::string_view message, const Attrs& attrs = {});
inline void info(std::string_view message, const Attrs& attrs = {}) {
  write(Level::info, message, attrs);
}
inline void warn(std::string_view message, const Attrs& attrs = {}) {
  write(Level::warn, message, attrs);
}
inline void error(std::string_view message, const Attrs& attrs = {}) {
  write(Level::error, message, attrs);
}

// Redirects records to a file descriptor (tests); -1 restores stderr.
void setOutputForTesting(int fd);

}  // namespace markwright::base::log
