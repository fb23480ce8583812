/*
 * Tests the log line format: a local-time stamp, an upper-case level, the message, then key=value
 * pairs in the order given, ending in a newline. formatValue leaves a value bare unless it is
 * empty or contains a space, '=', a quote, a control character, invalid UTF-8 or a non-printing
 * character. In those cases the value is quoted and escaped, while a lone backslash or printable
 * non-ASCII stays bare.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <ctime>

namespace markwright::base::log {
namespace {

TEST(Log, LineFormat) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  tm.tm_isdst = -1;
  // mktime reads tm as local time and picks daylight saving itself, so the expected stamp holds in
  // whatever zone the test runs.
  const auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(format(when, Level::info, "Markwright is ready",
                   {{"url", "http://localhost:3100"}, {"project", "/home/me/my app"}}),
            "2026/01/02 03:04:05 INFO Markwright is ready url=http://localhost:3100 "
            "project=\"/home/me/my app\"\n");
  EXPECT_EQ(format(when, Level::error, "markwright", {{"error", "boom"}}),
            "2026/01/02 03:04:05 ERROR markwright error=boom\n");
  EXPECT_EQ(format(when, Level::warn, "m", {}), "2026/01/02 03:04:05 WARN m\n");
}

TEST(Log, ValueQuoting) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"bare", "bare"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"tab\there", R"("tab\there")"},
      {"C:\\Users\\me", "C:\\Users\\me"},  // a backslash alone stays bare
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xff", R"("\xff")"},
      {"nbsp\xc2\xa0", R"("nbsp\u00a0")"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatValue(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace markwright::base::log
