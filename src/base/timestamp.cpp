/*
 * Converts between nanosecond sys_time timestamps and RFC 3339 text. formatTimestamp splits a time
 * into a calendar day and a time of day and writes UTC with a trimmed fraction. parseTimestamp
 * checks the fixed layout by position, reads the fields with digits, validates the calendar date
 * and converts any numeric offset to UTC.
 */
#include "base/timestamp.hpp"

#include <cstdio>

#include "base/quote.hpp"

namespace markwright::base {
namespace {

using namespace std::chrono;

// Reads n decimal digits at text[at]; -1 when any is missing.
int digits(std::string_view text, std::size_t at, std::size_t n) {
  // Reads fixed-width digits only, so a sign or blank yields -1 and callers test for a negative
  // result.
  if (at + n > text.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::string formatTimestamp(Timestamp t) {
  // floor rounds toward the earlier day, so the time of day stays non-negative for instants before
  // 1970 as well.
  const auto day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss<nanoseconds> hms(t - day);
  char buf[64];
  int n =
      std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                    static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                    static_cast<int>(hms.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  if (long long frac = hms.subseconds().count(); frac != 0) {
    char f[16];
    // Padding to nine digits keeps each digit's place value before the trailing zeros are trimmed:
    // 123400000 ns gives ".1234". Because frac is non-zero, the trim always stops at a digit.
    std::snprintf(f, sizeof f, ".%09lld", frac);
    std::string_view fraction(f);
    while (fraction.back() == '0') fraction.remove_suffix(1);
    out += fraction;
  }
  out += 'Z';
  return out;
}

std::string nowTimestamp() {
  return formatTimestamp(time_point_cast<nanoseconds>(system_clock::now()));
}

Result<Timestamp> parseTimestamp(std::string_view text) {
  auto bad = [&](std::string_view reason) {
    return fail("parsing time " + quote(text) + " as RFC 3339: " + std::string(reason));
  };
  // 2006-01-02T15:04:05
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':') {
    return bad("bad layout");
  }
  const int y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
  const int h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || s < 0) return bad("bad digits");
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(d))};
  // ok() rejects dates such as February 30; a seconds value of 60 is rejected by the next check.
  if (!ymd.ok()) return bad("day out of range");
  if (h > 23 || mi > 59 || s > 59) return bad("time out of range");
  std::size_t at = 19;
  long long nanos = 0;
  if (text[at] == '.' || text[at] == ',') {
    std::size_t i = at + 1;
    // Each digit's weight drops by ten. After nine digits scale reaches 0, so further digits are
    // read but add nothing.
    long long scale = 100'000'000;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      nanos += (text[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == at + 1) return bad("bad fraction");
    at = i;
  }
  minutes offset{0};
  const std::string_view zone = text.substr(at);
  // The empty branch keeps a zero offset for "Z"; an empty zone, as after a fraction ending the
  // text, falls to "bad zone".
  if (zone == "Z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const int oh = digits(zone, 1, 2), om = digits(zone, 4, 2);
    if (oh < 0 || om < 0 || oh > 23 || om > 59) return bad("bad zone");
    offset = hours(oh) + minutes(om);
    if (zone[0] == '-') offset = -offset;
  } else {
    return bad("bad zone");
  }
  // The offset is subtracted, so 12:00:00+02:00 becomes 10:00:00 UTC.
  const Timestamp local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(nanos);
  return local - offset;
}

}  // namespace markwright::base
