/*
 * Converts between wall-clock time in the machine's zone and UTC instants, and reads date-time
 * texts into either. The zone name is looked up again from TZ and the system files for each
 * conversion, so a change of TZ takes effect at the next call, while the ICU zone built from it is
 * kept per thread. The text parsers fill a CivilTime field by field and check its ranges last;
 * they never consult the zone. Offsets are applied by treating the wall time as if it were UTC and
 * then subtracting the offset.
 */
#include "util/local_time.h"

#include <unicode/timezone.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>

namespace tolvarin::util {
namespace {

constexpr std::string_view kUtc = "UTC";

// "…/zoneinfo/Europe/Paris" -> "Europe/Paris"; "posix/Europe/Paris" ->
// "Europe/Paris". Empty when the path names no zone.
std::string zone_name_of(std::string_view text) {
  if (text.starts_with('/')) {
    constexpr std::string_view kFolder = "/zoneinfo/";
    // The last occurrence counts, and an absolute path without the folder gives an empty name,
    // which callers take as a cue to fall back.
    const std::size_t at = text.rfind(kFolder);
    if (at == std::string_view::npos) return {};
    text.remove_prefix(at + kFolder.size());
  }
  for (std::string_view prefix : {"posix/", "right/"}) {
    if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  }
  return std::string(text);
}

std::string system_zone_name() {
  char target[4096];
  // readlink adds no terminator, so the text is built from the returned length. It gives -1 when
  // the path is not a link, and the lookup moves on to /etc/timezone.
  const ssize_t n = ::readlink("/etc/localtime", target, sizeof(target) - 1);
  if (n > 0) {
    std::string name = zone_name_of(std::string_view(target, static_cast<std::size_t>(n)));
    if (!name.empty()) return name;
  }
  std::ifstream in("/etc/timezone");
  std::string line;
  if (in && std::getline(in, line)) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) return line;
  }
  return std::string(kUtc);
}

// The zone setting as the C library reads it.
std::string configured_zone_name() {
  const char* tz = std::getenv("TZ");
  // An unset TZ means the system zone, whereas one set to nothing means UTC, so the two cases must
  // stay apart.
  if (tz == nullptr) return system_zone_name();
  std::string_view value = tz;
  if (value.starts_with(':')) value.remove_prefix(1);
  if (value.empty()) return std::string(kUtc);
  // Must come before zone_name_of, which finds no zone folder in this path and would turn the
  // system zone into UTC.
  if (value == "/etc/localtime") return system_zone_name();
  std::string name = zone_name_of(value);
  return name.empty() ? std::string(kUtc) : name;
}

// The zone of a name; its rules are immutable, so each thread keeps the one
// it used last and only builds another when the setting changes.
const icu::TimeZone& zone_named(const std::string& name) {
  struct Cached {
    std::string name;
    std::unique_ptr<icu::TimeZone> zone;
  };
  // The returned reference points into this cache, so it holds only until the same thread asks for
  // another name.
  thread_local Cached cached;
  if (!cached.zone || cached.name != name) {
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(name)));
    // ICU answers an unrecognised name with its unknown zone rather than null, so both are checked
    // before falling back to UTC.
    if (!zone || *zone == icu::TimeZone::getUnknown()) {
      zone.reset(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(std::string(kUtc))));
    }
    // The name asked for is stored, not the fallback's, so an unrecognised name is not looked up
    // again on each call.
    cached.name = name;
    cached.zone = std::move(zone);
  }
  return *cached.zone;
}

const icu::TimeZone& current_zone() { return zone_named(configured_zone_name()); }

// The zone's whole offset from UTC at an instant (milliseconds since the
// epoch), in seconds.
std::chrono::seconds offset_at(const icu::TimeZone& zone, std::chrono::sys_seconds t) {
  int32_t raw = 0;
  int32_t dst = 0;
  UErrorCode status = U_ZERO_ERROR;
  const UDate at = static_cast<UDate>(t.time_since_epoch().count()) * 1000.0;
  // The false says that the time given is UTC, not local. Both results are in milliseconds: Paris
  // in summer gives 3600000 and 3600000, hence 7200 seconds.
  zone.getOffset(at, false, raw, dst, status);
  if (U_FAILURE(status)) return std::chrono::seconds{0};
  return std::chrono::seconds{(static_cast<std::int64_t>(raw) + dst) / 1000};
}

// Reads exactly n decimal digits, without sign or blank. Running past the end is a plain failure,
// and out is written only on success.
bool digits(std::string_view text, std::size_t at, std::size_t n, unsigned& out) {
  if (at + n > text.size()) return false;
  unsigned v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  out = v;
  return true;
}

// "YYYY-MM-DD" at the start of `text`.
bool parse_date(std::string_view text, CivilTime& t) {
  unsigned y = 0;
  // The length test comes before the separators are indexed. Month and day ranges are left to
  // CivilTime::valid().
  if (!digits(text, 0, 4, y) || text.size() < 10 || text[4] != '-' || text[7] != '-') return false;
  if (!digits(text, 5, 2, t.month) || !digits(text, 8, 2, t.day)) return false;
  t.year = static_cast<int>(y);
  return true;
}

}  // namespace

std::string local_zone_id() {
  icu::UnicodeString name;
  current_zone().getID(name);
  std::string id;
  name.toUTF8String(id);
  return id;
}

// Changes TZ for the whole process, not just this thread. Nested scopes must end in reverse order,
// since each puts back the value it found.
ScopedLocalZone::ScopedLocalZone(std::string_view name) {
  if (const char* tz = std::getenv("TZ")) previous_ = tz;
  ::setenv("TZ", std::string(name).c_str(), 1);
  // The C library reads TZ again only when asked (SQLite's 'localtime').
  ::tzset();
}

ScopedLocalZone::~ScopedLocalZone() {
  if (previous_) {
    ::setenv("TZ", previous_->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// The calendar check refuses days such as 30 February; a leap second written as 60 is refused too.
bool CivilTime::valid() const {
  const date::year_month_day ymd{date::year{year}, date::month{month}, date::day{day}};
  return ymd.ok() && hour < 24 && minute < 60 && second < 60;
}

// Expects fields that valid() accepts; nothing is checked here.
date::local_seconds CivilTime::as_local() const {
  const date::local_days d{date::year{year} / date::month{month} / date::day{day}};
  return d + std::chrono::hours{hour} + std::chrono::minutes{minute} + std::chrono::seconds{second};
}

// Only relabels the wall time as UTC; no zone offset is applied.
std::chrono::sys_seconds CivilTime::as_utc() const { return std::chrono::sys_seconds{as_local().time_since_epoch()}; }

CivilTime CivilTime::from_local(date::local_seconds t) {
  // Floor rather than truncation keeps times before 1970 right: one second before the epoch falls
  // on the previous day at 23:59:59.
  const auto day = std::chrono::floor<date::days>(t);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<std::chrono::seconds> tod{t - day};
  CivilTime c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<unsigned>(ymd.month());
  c.day = static_cast<unsigned>(ymd.day());
  c.hour = static_cast<unsigned>(tod.hours().count());
  c.minute = static_cast<unsigned>(tod.minutes().count());
  c.second = static_cast<unsigned>(tod.seconds().count());
  return c;
}

LocalResolution resolve_local(const CivilTime& wall) {
  const icu::TimeZone& zone = current_zone();
  // A wall time W is the instant W - o for each offset o that the zone really
  // has at that instant. The offsets in force a day before and a day after W
  // are the only candidates (no zone changes twice within two days).
  const std::chrono::sys_seconds as_utc = wall.as_utc();
  std::optional<std::chrono::sys_seconds> found[2];
  std::size_t count = 0;
  for (const auto probe : {as_utc - std::chrono::hours{24}, as_utc + std::chrono::hours{24}}) {
    const std::chrono::seconds o = offset_at(zone, probe);
    const std::chrono::sys_seconds candidate = as_utc - o;
    // Keeps a candidate only if its own offset agrees. In Paris, 02:30 on the spring change night
    // fails both ways: +1h leads to 01:30 UTC, already +2h, and +2h to 00:30 UTC, still +1h. In
    // autumn both pass, giving 00:30 and 01:30 UTC.
    if (offset_at(zone, candidate) != o) continue;
    // On an ordinary day both probes yield the same instant, which would otherwise count as
    // ambiguous.
    if (count == 1 && *found[0] == candidate) continue;
    found[count++] = candidate;
  }
  LocalResolution r;
  if (count == 0) {
    r.kind = LocalResolution::Kind::Nonexistent;
  } else if (count == 1) {
    r.kind = LocalResolution::Kind::Unique;
    r.earlier = r.later = *found[0];
  } else {
    r.kind = LocalResolution::Kind::Ambiguous;
    r.earlier = std::min(*found[0], *found[1]);
    r.later = std::max(*found[0], *found[1]);
  }
  return r;
}

CivilTime to_local_civil(std::chrono::sys_seconds t) {
  const std::chrono::seconds o = offset_at(current_zone(), t);
  return CivilTime::from_local(date::local_seconds{(t + o).time_since_epoch()});
}

std::optional<TextInstant> parse_rfc3339(std::string_view text, bool blank_separator) {
  CivilTime c;
  if (!parse_date(text, c) || text.size() < 19) return std::nullopt;
  const char sep = text[10];
  if (sep != 'T' && sep != 't' && !(blank_separator && sep == ' ')) return std::nullopt;
  if (!digits(text, 11, 2, c.hour) || text[13] != ':' || !digits(text, 14, 2, c.minute) || text[16] != ':' ||
      !digits(text, 17, 2, c.second)) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t n = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Digits beyond the ninth are read but dropped, so the fraction is cut, not rounded.
      if (n < 9) nanos = nanos * 10 + (text[at] - '0');
      ++n;
      ++at;
    }
    if (n == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".25" gives 25, then seven more factors of ten make
    // 250000000.
    for (std::size_t i = n; i < 9; ++i) nanos *= 10;
  }
  // A zone designator is mandatory; a text ending after the seconds or fraction is refused.
  if (at >= text.size()) return std::nullopt;
  std::chrono::minutes offset{0};
  const char zone = text[at];
  if (zone == 'Z' || zone == 'z') {
    ++at;
  } else if (zone == '+' || zone == '-') {
    unsigned oh = 0;
    unsigned om = 0;
    if (!digits(text, at + 1, 2, oh) || at + 3 >= text.size() || text[at + 3] != ':' || !digits(text, at + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = std::chrono::hours{oh} + std::chrono::minutes{om};
    if (zone == '-') offset = -offset;
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size() || !c.valid()) return std::nullopt;
  // The offset is how far local time runs ahead of UTC, so it is subtracted: 12:00+02:00 becomes
  // 10:00 UTC.
  return TextInstant{c.as_utc() - offset, static_cast<std::uint32_t>(nanos)};
}

// The nanoseconds count forward even before the epoch: seconds -1 with 500000000 nanos is -500 ms.
std::int64_t TextInstant::epoch_millis() const {
  return seconds.time_since_epoch().count() * 1000 + static_cast<std::int64_t>(nanos / 1'000'000);
}

std::optional<SystemTime> TextInstant::system_time() const {
  using Ticks = SystemTime::duration;
  // Whole seconds the clock's ticks can count, leaving room for the fraction.
  constexpr std::int64_t kLimit = std::chrono::floor<std::chrono::seconds>(Ticks::max()).count() - 1;
  const std::int64_t s = seconds.time_since_epoch().count();
  // Checked before the casts below, which would overflow for years the parser accepts but the
  // clock cannot hold.
  if (s > kLimit || s < -kLimit) return std::nullopt;
  return SystemTime{std::chrono::duration_cast<Ticks>(seconds.time_since_epoch()) +
                    std::chrono::duration_cast<Ticks>(std::chrono::nanoseconds{nanos})};
}

std::optional<CivilTime> parse_civil_minutes(std::string_view text, char date_time_separator,
                                             char hour_minute_separator) {
  CivilTime c;
  // The exact length is tested first, which keeps the fixed indexes in range and refuses trailing
  // text.
  if (text.size() != 16 || !parse_date(text, c) || text[10] != date_time_separator || !digits(text, 11, 2, c.hour) ||
      text[13] != hour_minute_separator || !digits(text, 14, 2, c.minute) || !c.valid()) {
    return std::nullopt;
  }
  return c;
}

std::optional<CivilTime> parse_civil_seconds(std::string_view text, char date_time_separator) {
  CivilTime c;
  if (text.size() != 19 || !parse_date(text, c) || text[10] != date_time_separator || !digits(text, 11, 2, c.hour) ||
      text[13] != ':' || !digits(text, 14, 2, c.minute) || text[16] != ':' || !digits(text, 17, 2, c.second) ||
      !c.valid()) {
    return std::nullopt;
  }
  return c;
}

}  // namespace tolvarin::util
