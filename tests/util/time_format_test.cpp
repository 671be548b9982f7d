// The stored timestamp form: UTC with the +00:00 offset and the fewest of 0,
// 3, 6 or 9 fraction digits that hold the instant exactly.
#include "util/time_format.h"

#include <gtest/gtest.h>

#include <date/date.h>

namespace {

using namespace std::chrono;
using tolvarin::util::format_rfc3339_utc_offset;

TEST(TimeFormat, Rfc3339WithOffsetAndShortestFraction) {
  const auto base = date::sys_days(date::year(2026) / 3 / 1) + 13h + 30min + 5s;
  EXPECT_EQ(format_rfc3339_utc_offset(base), "2026-03-01T13:30:05+00:00");
  EXPECT_EQ(format_rfc3339_utc_offset(base + 500ms), "2026-03-01T13:30:05.500+00:00");
  EXPECT_EQ(format_rfc3339_utc_offset(base + 123456us), "2026-03-01T13:30:05.123456+00:00");
  EXPECT_EQ(format_rfc3339_utc_offset(base + 123456700ns), "2026-03-01T13:30:05.123456700+00:00");
  EXPECT_EQ(format_rfc3339_utc_offset(base + 1ns), "2026-03-01T13:30:05.000000001+00:00");
  EXPECT_EQ(format_rfc3339_utc_offset(base + 1000ns), "2026-03-01T13:30:05.000001+00:00");
}

}  // namespace
