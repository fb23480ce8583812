/*
 * Formats log records as one text line each and writes them to a shared file descriptor. write
 * builds the line with format, which renders keys and values through formatValue, and then sends
 * it to the descriptor held in outputFd, which setOutputForTesting may swap at any time.
 */
#include "base/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>

#include "base/quote.hpp"

namespace markwright::base::log {
namespace {

// Atomic, so a swap by setOutputForTesting and concurrent writes each see a whole descriptor
// value.
std::atomic<int> outputFd{STDERR_FILENO};

// Empty text is quoted so that neither side of key=value is ever blank, and invalid UTF-8 also
// forces quoting.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    const Rune r = decodeRune(s);
    if (!r.valid) return true;
    const char32_t c = r.value;
    if (c == ' ' || c == '=' || c == '"' || !isPrintable(c)) return true;
    s.remove_prefix(r.size);
  }
  return false;
}

const char* levelWord(Level level) {
  switch (level) {
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  // Reached only for a value outside the three enumerators.
  return "INFO";
}

}  // namespace

std::string formatValue(std::string_view value) {
  return needsQuoting(value) ? quote(value) : std::string(value);
}

std::string format(std::chrono::system_clock::time_point when, Level level,
                   std::string_view message, const Attrs& attrs) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  // localtime_r fills a caller-owned tm, and tm_year counts from 1900 and tm_mon from 0, hence the
  // adjustments below.
  localtime_r(&t, &local);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line(stamp);
  line += ' ';
  line += levelWord(level);
  line += ' ';
  line += message;
  for (const auto& [key, value] : attrs) {
    line += ' ';
    line += formatValue(key);
    line += '=';
    line += formatValue(value);
  }
  line += '\n';
  return line;
}

void write(Level level, std::string_view message, const Attrs& attrs) {
  const std::string line = format(std::chrono::system_clock::now(), level, message, attrs);
  const int fd = outputFd.load();
  std::string_view rest(line);
  // Partial writes continue with the rest and EINTR retries; any other error, or a write of zero
  // bytes, drops the remainder silently.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Any negative fd restores standard error.
void setOutputForTesting(int fd) { outputFd.store(fd < 0 ? STDERR_FILENO : fd); }

}  // namespace markwright::base::log
