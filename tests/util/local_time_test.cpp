// Local wall-clock time and the instant forms shared by sessions and the
// calendar: parsing and the daylight-saving nights of a pinned zone.
#include "util/local_time.h"

#include <gtest/gtest.h>

namespace {

using namespace tolvarin;
using util::CivilTime;
using util::LocalResolution;

std::int64_t seconds(const std::optional<util::SysNanos>& t) {
  return std::chrono::floor<std::chrono::seconds>(t.value()).time_since_epoch().count();
}

TEST(LocalTime, Rfc3339) {
  EXPECT_EQ(seconds(util::parse_rfc3339("2026-03-01T13:30:00Z")), 1772371800);
  EXPECT_EQ(seconds(util::parse_rfc3339("2026-03-01t14:30:00+01:00")), 1772371800);
  EXPECT_EQ(seconds(util::parse_rfc3339("2026-03-01T08:30:00-05:00")), 1772371800);
  EXPECT_EQ(util::parse_rfc3339("2026-03-01T13:30:00.123456789999z")->time_since_epoch().count() % 1000000000,
            123456789);
  EXPECT_FALSE(util::parse_rfc3339("2026-03-01 13:30:00Z").has_value());
  EXPECT_EQ(seconds(util::parse_rfc3339("2026-03-01 13:30:00Z", true)), 1772371800);
  for (const char* bad :
       {"2026-03-01T13:30:00", "2026-03-01T13:30Z", "2026-03-01T13:30:00+0100", "2026-03-01T13:30:00.Z",
        "2026-02-29T13:30:00Z", "2026-03-01T13:30:60Z", "2026-03-01T13:30:00Z ", "20260301T133000Z"}) {
    EXPECT_FALSE(util::parse_rfc3339(bad).has_value()) << bad;
  }
}

TEST(LocalTime, CivilForms) {
  EXPECT_EQ(util::parse_civil_minutes("2026-03-01T14h30", 'T', 'h'), (CivilTime{2026, 3, 1, 14, 30, 0}));
  EXPECT_FALSE(util::parse_civil_minutes("2026-3-01T14h30", 'T', 'h').has_value());
  EXPECT_FALSE(util::parse_civil_minutes("2026-03-01T14:30", 'T', 'h').has_value());
  EXPECT_EQ(util::parse_civil_seconds("2026-03-01 14:30:15", ' '), (CivilTime{2026, 3, 1, 14, 30, 15}));
  EXPECT_FALSE(util::parse_civil_seconds("2026-03-01 14:30:15Z", ' ').has_value());
}

TEST(LocalTime, PinnedZoneNights) {
  util::ScopedLocalZone paris("Europe/Paris");
  EXPECT_EQ(util::local_zone().name(), "Europe/Paris");
  const auto spring = util::resolve_local({2026, 3, 29, 2, 30, 0});
  EXPECT_EQ(spring.kind, LocalResolution::Kind::Nonexistent);
  const auto autumn = util::resolve_local({2026, 10, 25, 2, 30, 0});
  ASSERT_EQ(autumn.kind, LocalResolution::Kind::Ambiguous);
  EXPECT_EQ(autumn.earlier.time_since_epoch().count(), seconds(util::parse_rfc3339("2026-10-25T00:30:00Z")));
  EXPECT_EQ(autumn.later.time_since_epoch().count(), seconds(util::parse_rfc3339("2026-10-25T01:30:00Z")));
  const auto plain = util::resolve_local({2026, 6, 1, 9, 0, 0});
  EXPECT_EQ(plain.kind, LocalResolution::Kind::Unique);
  EXPECT_EQ(plain.earlier.time_since_epoch().count(), seconds(util::parse_rfc3339("2026-06-01T07:00:00Z")));
  {
    util::ScopedLocalZone tokyo("Asia/Tokyo");
    EXPECT_EQ(util::to_local_civil(std::chrono::sys_seconds{std::chrono::seconds{1772371800}}),
              (CivilTime{2026, 3, 1, 22, 30, 0}));
  }
  EXPECT_EQ(util::local_zone().name(), "Europe/Paris");
}

}  // namespace
