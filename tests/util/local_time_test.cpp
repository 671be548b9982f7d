// Local wall-clock time and the instant forms shared by sessions and the
// calendar: parsing and the daylight-saving nights of a pinned zone.
#include "util/local_time.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace {

using namespace tolvarin;
using util::CivilTime;
using util::LocalResolution;

// Whole seconds since the epoch, without the fraction. value() throws when the text was refused,
// so a failed parse fails the test instead of reading an empty optional.
std::int64_t seconds(const std::optional<util::TextInstant>& t) { return t.value().seconds.time_since_epoch().count(); }

TEST(LocalTime, Rfc3339) {
  // The offset is subtracted to reach UTC: 14:30 at +01:00 and 08:30 at -05:00 are both 13:30Z, so
  // the three texts give one count.
  EXPECT_EQ(seconds(util::parse_rfc3339("2026-03-01T13:30:00Z")), 1772371800);
  EXPECT_EQ(seconds(util::parse_rfc3339("2026-03-01t14:30:00+01:00")), 1772371800);
  EXPECT_EQ(seconds(util::parse_rfc3339("2026-03-01T08:30:00-05:00")), 1772371800);
  // Digits past the ninth are cut off, not rounded; rounding would give 123456790.
  EXPECT_EQ(util::parse_rfc3339("2026-03-01T13:30:00.123456789999z")->nanos, 123456789u);
  EXPECT_FALSE(util::parse_rfc3339("2026-03-01 13:30:00Z").has_value());
  EXPECT_EQ(seconds(util::parse_rfc3339("2026-03-01 13:30:00Z", true)), 1772371800);
  // Refused in turn: no offset, no seconds, an offset without its colon, a dot without digits, 29
  // February in a common year, second 60, a trailing space, and a date and time without
  // separators.
  for (const char* bad :
       {"2026-03-01T13:30:00", "2026-03-01T13:30Z", "2026-03-01T13:30:00+0100", "2026-03-01T13:30:00.Z",
        "2026-02-29T13:30:00Z", "2026-03-01T13:30:60Z", "2026-03-01T13:30:00Z ", "20260301T133000Z"}) {
    EXPECT_FALSE(util::parse_rfc3339(bad).has_value()) << bad;
  }
}

// Every year the form can write reads, where a count of nanoseconds would
// overflow (before 1678, after 2261); only the system clock form is refused
// there.
TEST(LocalTime, Rfc3339OfEveryYear) {
  struct Case {
    const char* text;
    std::int64_t seconds;
    bool on_system_clock;
  };
  // The second row is 23:30Z of the day before, 1800 seconds under the first. The 2262 row is past
  // the clock's range: 9225014400 seconds are about 9.225e18 nanoseconds, over the 9.223e18 a
  // signed 64-bit count holds. The last row's offset of -23:59 adds 23 * 3600 + 59 * 60 = 86340
  // seconds.
  const Case cases[] = {
      {"0000-01-01T00:00:00Z", -62167219200, false},
      {"0000-01-01T00:30:00+01:00", -62167221000, false},  // the year before year 0
      {"1600-01-01T00:00:00Z", -11676096000, false},
      {"2026-03-01T13:30:00.5Z", 1772371800, true},
      {"2262-05-01T00:00:00Z", 9225014400, false},
      {"9999-12-31T23:59:59.999999999-23:59", 253402300799 + 86340, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = util::parse_rfc3339(c.text);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->seconds.time_since_epoch().count(), c.seconds);
    // The fraction counts forward from the whole second and is cut to milliseconds: 500000000
    // nanoseconds give 500, 999999999 give 999.
    EXPECT_EQ(t->epoch_millis(), c.seconds * 1000 + static_cast<std::int64_t>(t->nanos / 1000000));
    EXPECT_EQ(t->system_time().has_value(), c.on_system_clock);
  }
  EXPECT_EQ(util::parse_rfc3339("2026-03-01T13:30:00.5Z")->system_time()->time_since_epoch(),
            std::chrono::milliseconds(1772371800500));
}

TEST(LocalTime, CivilForms) {
  // The caller names both separators, and the missing seconds read as 0. Fields need their full
  // width, and a colon does not pass for the h.
  EXPECT_EQ(util::parse_civil_minutes("2026-03-01T14h30", 'T', 'h'), (CivilTime{2026, 3, 1, 14, 30, 0}));
  EXPECT_FALSE(util::parse_civil_minutes("2026-3-01T14h30", 'T', 'h').has_value());
  EXPECT_FALSE(util::parse_civil_minutes("2026-03-01T14:30", 'T', 'h').has_value());
  EXPECT_EQ(util::parse_civil_seconds("2026-03-01 14:30:15", ' '), (CivilTime{2026, 3, 1, 14, 30, 15}));
  EXPECT_FALSE(util::parse_civil_seconds("2026-03-01 14:30:15Z", ' ').has_value());
}

std::int64_t at(const char* rfc3339) { return seconds(util::parse_rfc3339(rfc3339)); }

// Every year's changes come from the zone's rule, also past the last
// transition a zone file lists (2037).
TEST(LocalTime, ParisNightsOfEveryYearThroughTz) {
  util::ScopedLocalZone paris("Europe/Paris");
  EXPECT_EQ(util::local_zone_id(), "Europe/Paris");
  struct Year {
    int year;
    unsigned spring_day;  // last Sunday of March
    unsigned autumn_day;  // last Sunday of October
  };
  for (const Year y : {Year{2026, 29, 25}, Year{2037, 29, 25}, Year{2038, 28, 31}, Year{2040, 25, 28}}) {
    const std::string ys = std::to_string(y.year);
    SCOPED_TRACE(ys);
    const auto spring = [&](unsigned h, unsigned m) { return CivilTime{y.year, 3, y.spring_day, h, m, 0}; };
    const auto autumn = [&](unsigned h, unsigned m) { return CivilTime{y.year, 10, y.autumn_day, h, m, 0}; };
    const std::string march = ys + "-03-" + std::to_string(y.spring_day);
    const std::string october = ys + "-10-" + std::to_string(y.autumn_day);

    // Winter and summer wall times of instants, both ways.
    struct Instant {
      std::string utc;
      CivilTime local;
    };
    // Paris is at +01:00 in winter and +02:00 in summer, and both changes fall at 01:00Z. In March
    // 00:59Z is 01:59 and one minute later it is 03:00; in October 00:30Z and 01:30Z are both
    // 02:30.
    const Instant instants[] = {
        {ys + "-01-15T13:30:00Z", {y.year, 1, 15, 14, 30, 0}},
        {ys + "-07-01T13:30:00Z", {y.year, 7, 1, 15, 30, 0}},
        {march + "T00:59:00Z", spring(1, 59)},
        {march + "T01:00:00Z", spring(3, 0)},
        {october + "T00:30:00Z", autumn(2, 30)},
        {october + "T01:30:00Z", autumn(2, 30)},
        {october + "T02:00:00Z", autumn(3, 0)},
    };
    for (const Instant& i : instants) {
      const std::chrono::sys_seconds t{std::chrono::seconds{at(i.utc.c_str())}};
      EXPECT_EQ(util::to_local_civil(t), i.local) << i.utc;
      const LocalResolution back = util::resolve_local(i.local);
      // Checked before earlier is read, which holds the instant both for a unique time and for the
      // first of two.
      ASSERT_NE(back.kind, LocalResolution::Kind::Nonexistent) << i.utc;
      // The repeated hour reads back as its first occurrence.
      const bool second_of_two = i.utc == october + "T01:30:00Z";
      EXPECT_EQ(back.earlier.time_since_epoch().count(),
                second_of_two ? at((october + "T00:30:00Z").c_str()) : t.time_since_epoch().count())
          << i.utc;
    }
    EXPECT_EQ(util::resolve_local(spring(2, 0)).kind, LocalResolution::Kind::Nonexistent);
    EXPECT_EQ(util::resolve_local(spring(2, 30)).kind, LocalResolution::Kind::Nonexistent);
    EXPECT_EQ(util::resolve_local(spring(1, 59)).kind, LocalResolution::Kind::Unique);
    const LocalResolution repeated = util::resolve_local(autumn(2, 30));
    ASSERT_EQ(repeated.kind, LocalResolution::Kind::Ambiguous);
    // The two readings of 02:30 lie an hour apart: at +02:00 it is 00:30Z, at +01:00 it is 01:30Z.
    EXPECT_EQ(repeated.earlier.time_since_epoch().count(), at((october + "T00:30:00Z").c_str()));
    EXPECT_EQ(repeated.later.time_since_epoch().count(), at((october + "T01:30:00Z").c_str()));
  }
}

// TZ is read as the C library reads it, at each conversion.
TEST(LocalTime, ZoneComesFromTzAsTheCLibraryReadsIt) {
  struct Case {
    const char* tz;
    const char* id;
  };
  // The id is the bare zone name: a leading colon, the zoneinfo folder and a posix/ prefix are
  // dropped. A name that no zone has gives UTC.
  const Case cases[] = {
      {"Asia/Tokyo", "Asia/Tokyo"},
      {":Europe/Paris", "Europe/Paris"},
      {"/usr/share/zoneinfo/America/New_York", "America/New_York"},
      {"posix/Europe/Berlin", "Europe/Berlin"},
      {"", "UTC"},
      {"Nowhere/Atlantis", "UTC"},
  };
  // One instant in winter time and one in summer time for the northern zones that change their
  // clocks; the second also lies past 2037.
  const std::chrono::sys_seconds t{std::chrono::seconds{at("2026-03-01T13:30:00Z")}};
  const std::chrono::sys_seconds summer{std::chrono::seconds{at("2040-07-01T13:30:00Z")}};
  for (const Case& c : cases) {
    util::ScopedLocalZone zone(c.tz);
    EXPECT_EQ(util::local_zone_id(), c.id) << c.tz;
    // The C library's own answer (the one SQLite's 'localtime' gives).
    for (const auto instant : {t, summer}) {
      const std::time_t raw = instant.time_since_epoch().count();
      std::tm tm{};
      ::localtime_r(&raw, &tm);
      // tm_year counts from 1900 and tm_mon from 0, so March 2026 arrives as 126 and 2. The
      // seconds are 0 because both instants fall on a whole minute.
      EXPECT_EQ(util::to_local_civil(instant),
                (CivilTime{tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday),
                           static_cast<unsigned>(tm.tm_hour), static_cast<unsigned>(tm.tm_min), 0}))
          << c.tz;
    }
  }
}

}  // namespace
