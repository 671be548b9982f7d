/*
 * Formats instants as UTC text with the date library, whose %T prints as many fractional digits as
 * the time point's unit has. Each function therefore picks its precision by flooring first; the
 * two offset forms share one helper that trims the fraction itself.
 */
#include "util/time_format.h"

#include <date/date.h>

#include <cstdio>

namespace tolvarin::util {

std::string format_rfc3339_micros(SystemTime t) {
  auto us = std::chrono::floor<std::chrono::microseconds>(t);
  return date::format("%FT%TZ", us);
}

std::string format_rfc3339_seconds(SystemTime t) {
  return format_rfc3339_seconds(std::chrono::floor<std::chrono::seconds>(t));
}

std::string format_rfc3339_seconds(std::chrono::sys_seconds t) { return date::format("%FT%TZ", t); }

namespace {
// Date, time and the shortest exact fraction (none, 3, 6 or 9 digits).
std::string utc_without_offset(SystemTime t) {
  // Flooring rounds towards the past, so the fraction is never negative: 0.25 s before 1970 gives
  // second -1 and fraction 750000000, written ".75" padded to ".750".
  const auto ns = std::chrono::floor<std::chrono::nanoseconds>(t);
  const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  const auto frac = (ns - secs).count();
  std::string out = date::format("%FT%T", secs);
  if (frac != 0) {
    char digits[10];
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac));
    std::size_t n = 9;
    // 120000000 gives "120", 123456000 gives "123456", and 123456700 keeps all nine digits.
    if (frac % 1'000'000 == 0) {
      n = 3;
    } else if (frac % 1'000 == 0) {
      n = 6;
    }
    out += '.';
    out.append(digits, n);
  }
  return out;
}
}  // namespace

std::string format_rfc3339_utc_offset(SystemTime t) { return utc_without_offset(t) + "+00:00"; }

std::string format_rfc3339_utc_z(SystemTime t) { return utc_without_offset(t) + "Z"; }

std::string format_utc_date(SystemTime t) { return date::format("%F", std::chrono::floor<date::days>(t)); }

std::string now_text() { return format_rfc3339_utc_offset(now()); }

}  // namespace tolvarin::util
