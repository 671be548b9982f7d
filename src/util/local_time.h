#pragma once
// Local wall-clock time of the practitioner's computer and the few text forms
// of instants that several areas read.
//
// Session starts are stored as local wall-clock texts, so turning one into an
// instant needs the computer's time zone with its daylight-saving rules for
// every year: the zone's rule, not only the transitions a zone file lists
// (those stop in 2037), which is why the rules come from ICU. The zone is the
// one the C library uses, and so SQLite's 'localtime' too: TZ when it is set,
// else /etc/localtime. It is asked for at each conversion (the computer may
// change zone while the program runs).
#include <date/date.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.h"

namespace tolvarin::util {

// The identifier of the zone used for local wall-clock time ("Europe/Paris"),
// chosen as the C library chooses it: TZ when set (a leading ":" and a
// "posix/" or "right/" folder ignored, a path into the zone folder taken by
// its zone name, an empty value meaning UTC), else the zone /etc/localtime
// points at, else the name in /etc/timezone, else UTC. A name ICU does not
// know counts as UTC.
[[nodiscard]] std::string local_zone_id();

// Sets TZ to `name` for its lifetime (tests and benchmarks) and restores the
// previous value (or its absence) afterwards. Set it before starting threads
// that read the environment.
class ScopedLocalZone {
 public:
  explicit ScopedLocalZone(std::string_view name);
  ~ScopedLocalZone();
  ScopedLocalZone(const ScopedLocalZone&) = delete;
  ScopedLocalZone& operator=(const ScopedLocalZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

// A civil date and time without zone (fields as written, seconds included).
struct CivilTime {
  int year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;

  // Whether the fields name an existing date and a time of day (seconds up
  // to 59).
  [[nodiscard]] bool valid() const;
  [[nodiscard]] date::local_seconds as_local() const;
  [[nodiscard]] std::chrono::sys_seconds as_utc() const;
  [[nodiscard]] static CivilTime from_local(date::local_seconds t);
  bool operator==(const CivilTime&) const = default;
};

// What a local wall-clock time is in the local zone: one instant, two (the
// hour repeated when clocks go back; `earlier` < `later`) or none (the hour
// skipped when clocks go forward).
struct LocalResolution {
  enum class Kind : std::uint8_t { Unique, Ambiguous, Nonexistent };
  Kind kind = Kind::Unique;
  std::chrono::sys_seconds earlier{};
  std::chrono::sys_seconds later{};
};
[[nodiscard]] LocalResolution resolve_local(const CivilTime& wall);

// The local wall-clock time of an instant (always exactly one).
[[nodiscard]] CivilTime to_local_civil(std::chrono::sys_seconds t);

// An instant read from a text: whole seconds since 1970 and the nanoseconds
// of its fraction. Kept apart because a count of nanoseconds since 1970 only
// reaches the years 1678 to 2261, while the texts may name any year from 0000
// to 9999.
struct TextInstant {
  std::chrono::sys_seconds seconds{};
  std::uint32_t nanos = 0;  // 0 to 999,999,999

  // Milliseconds since 1970 (fraction dropped); holds every year 0000-9999.
  [[nodiscard]] std::int64_t epoch_millis() const;
  // The instant on the system clock, or nothing outside the years that clock
  // can hold.
  [[nodiscard]] std::optional<SystemTime> system_time() const;
};

// An RFC 3339 date-time: "YYYY-MM-DD", "T" or "t" (or, when
// `blank_separator` is set, a blank), "HH:MM:SS", an optional fraction of
// one or more digits (those past nine are ignored), then "Z", "z" or a
// numeric offset "+HH:MM" / "-HH:MM". The whole text must match; every year
// it can write (0000 to 9999) reads.
[[nodiscard]] std::optional<TextInstant> parse_rfc3339(std::string_view text, bool blank_separator = false);

// Exactly "YYYY-MM-DD" followed by `separator` and "HH:MM" (digits only, an
// existing date and time); seconds are zero.
[[nodiscard]] std::optional<CivilTime> parse_civil_minutes(std::string_view text, char date_time_separator,
                                                           char hour_minute_separator);
// Exactly "YYYY-MM-DD HH:MM:SS" with the given separator between date and time.
[[nodiscard]] std::optional<CivilTime> parse_civil_seconds(std::string_view text, char date_time_separator);

}  // namespace tolvarin::util
