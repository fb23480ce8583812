/*
 * Tests conversion between Timestamp, a nanosecond time point, and RFC 3339 text. Formatting
 * writes UTC with a Z suffix and only as many fractional digits as the value needs. Parsing
 * accepts any number of fractional digits, keeping nanosecond precision, and a Z or ±hh:mm offset,
 * which it converts to UTC. Malformed input yields an error whose message quotes the input.
 */
#include "base/timestamp.hpp"

#include <gtest/gtest.h>

namespace markwright::base {
namespace {

using namespace std::chrono;

// sys_days counts days since the epoch in UTC, so the result involves no time zone.
Timestamp at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns) {
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) +
         nanoseconds(ns);
}

TEST(Timestamp, FormatDropsTrailingZeros) {
  struct Case {
    Timestamp in;
    std::string want;
  } cases[] = {
      {at(2025, 3, 4, 5, 6, 7, 0), "2025-03-04T05:06:07Z"},
      {at(2025, 3, 4, 5, 6, 7, 120'000'000), "2025-03-04T05:06:07.12Z"},
      {at(2025, 3, 4, 5, 6, 7, 123'400'000), "2025-03-04T05:06:07.1234Z"},
      {at(1999, 12, 31, 23, 59, 59, 1), "1999-12-31T23:59:59.000000001Z"},
  };
  // For example, 120 000 000 ns formats as .12, with its trailing zeros dropped.
  for (const auto& c : cases) EXPECT_EQ(formatTimestamp(c.in), c.want) << c.want;
}

// Offsets are subtracted to reach UTC: 07:36:07+02:30 is 05:06:07Z. Likewise 23:06:07.5-06:00 on
// the day before is the same instant plus half a second.
TEST(Timestamp, ParsesAnyFractionAndOffset) {
  struct Case {
    std::string in;
    Timestamp want;
  } cases[] = {
      {"2025-03-04T05:06:07Z", at(2025, 3, 4, 5, 6, 7, 0)},
      {"2025-03-04T05:06:07.12Z", at(2025, 3, 4, 5, 6, 7, 120'000'000)},
      {"2025-03-04T05:06:07.123456789123Z", at(2025, 3, 4, 5, 6, 7, 123'456'789)},
      {"2025-03-04T07:36:07+02:30", at(2025, 3, 4, 5, 6, 7, 0)},
      {"2025-03-03T23:06:07.5-06:00", at(2025, 3, 4, 5, 6, 7, 500'000'000)},
      {"2024-02-29T00:00:00Z", at(2024, 2, 29, 0, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    auto got = parseTimestamp(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  const Timestamp t = time_point_cast<nanoseconds>(system_clock::now());
  // Formatting the current instant and parsing it back must give the same nanosecond value.
  EXPECT_EQ(*parseTimestamp(formatTimestamp(t)), t);
}

TEST(Timestamp, RejectsWhatIsNotRfc3339) {
  // The rejected forms are a missing time or offset, a space for T, an empty fraction, month 13
  // and February 29 of a non-leap year. Hour 24, an offset without a colon, a lower-case z, a
  // non-digit and trailing text are rejected too.
  for (std::string in : {"", "2025-03-04", "2025-03-04 05:06:07Z", "2025-03-04T05:06:07",
                         "2025-03-04T05:06:07.Z", "2025-13-04T05:06:07Z", "2023-02-29T05:06:07Z",
                         "2025-03-04T24:00:00Z", "2025-03-04T05:06:07+0200", "2025-03-04T05:06:07z",
                         "20x5-03-04T05:06:07Z", "2025-03-04T05:06:07Zjunk"}) {
    auto got = parseTimestamp(in);
    EXPECT_FALSE(got) << in;
    if (!got) {
      EXPECT_TRUE(got.error().message().starts_with("parsing time \"" + in + "\""));
    }
  }
}

}  // namespace
}  // namespace markwright::base
