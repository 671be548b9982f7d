#include "util/local_time.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace tolvarin::util {
namespace {

std::atomic<const date::time_zone*> g_pinned_zone{nullptr};

const date::time_zone& utc_zone() {
  static const date::time_zone* const utc = date::locate_zone("Etc/UTC");
  return *utc;
}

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
  if (!digits(text, 0, 4, y) || text.size() < 10 || text[4] != '-' || text[7] != '-') return false;
  if (!digits(text, 5, 2, t.month) || !digits(text, 8, 2, t.day)) return false;
  t.year = static_cast<int>(y);
  return true;
}

}  // namespace

const date::time_zone& local_zone() {
  if (const date::time_zone* pinned = g_pinned_zone.load()) return *pinned;
  try {
    return *date::current_zone();
  } catch (const std::exception&) {
    // A computer without a readable zone setting keeps its clock in UTC.
    return utc_zone();
  }
}

ScopedLocalZone::ScopedLocalZone(std::string_view name) {
  const date::time_zone* zone = nullptr;
  try {
    zone = date::locate_zone(name);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "unknown time zone: %s\n", e.what());
    std::abort();
  }
  previous_ = g_pinned_zone.exchange(zone);
}

ScopedLocalZone::~ScopedLocalZone() { g_pinned_zone.store(previous_); }

bool CivilTime::valid() const {
  const date::year_month_day ymd{date::year{year}, date::month{month}, date::day{day}};
  return ymd.ok() && hour < 24 && minute < 60 && second < 60;
}

date::local_seconds CivilTime::as_local() const {
  const date::local_days d{date::year{year} / date::month{month} / date::day{day}};
  return d + std::chrono::hours{hour} + std::chrono::minutes{minute} + std::chrono::seconds{second};
}

std::chrono::sys_seconds CivilTime::as_utc() const { return std::chrono::sys_seconds{as_local().time_since_epoch()}; }

CivilTime CivilTime::from_local(date::local_seconds t) {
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

LocalResolution resolve_local(const CivilTime& wall) { return resolve_local(wall, local_zone()); }

LocalResolution resolve_local(const CivilTime& wall, const date::time_zone& zone) {
  const date::local_seconds local = wall.as_local();
  const date::local_info info = zone.get_info(local);
  const auto at = [&](const date::sys_info& i) {
    return std::chrono::sys_seconds{local.time_since_epoch() - i.offset};
  };
  LocalResolution r;
  switch (info.result) {
    case date::local_info::unique:
      r.kind = LocalResolution::Kind::Unique;
      r.earlier = r.later = at(info.first);
      break;
    case date::local_info::ambiguous: {
      r.kind = LocalResolution::Kind::Ambiguous;
      const auto a = at(info.first);
      const auto b = at(info.second);
      r.earlier = a < b ? a : b;
      r.later = a < b ? b : a;
      break;
    }
    case date::local_info::nonexistent:
      r.kind = LocalResolution::Kind::Nonexistent;
      break;
  }
  return r;
}

CivilTime to_local_civil(std::chrono::sys_seconds t) { return CivilTime::from_local(local_zone().to_local(t)); }

std::optional<SysNanos> parse_rfc3339(std::string_view text, bool blank_separator) {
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
      if (n < 9) nanos = nanos * 10 + (text[at] - '0');
      ++n;
      ++at;
    }
    if (n == 0) return std::nullopt;
    for (std::size_t i = n; i < 9; ++i) nanos *= 10;
  }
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
  return SysNanos{c.as_utc().time_since_epoch()} + std::chrono::nanoseconds{nanos} - offset;
}

std::optional<CivilTime> parse_civil_minutes(std::string_view text, char date_time_separator,
                                             char hour_minute_separator) {
  CivilTime c;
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
