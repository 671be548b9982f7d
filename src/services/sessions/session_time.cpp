/*
 * Turns the text of a session start into the stored wall-clock form, into epoch milliseconds or
 * into a bound for the list filter. Each conversion ignores surrounding white space and tries the
 * accepted forms in turn, the stored form first, and the first one that parses decides. Storing
 * and finding the instant are separate steps, so a wall time skipped by a clock change can be
 * formatted here and still fail in local_to_utc_millis.
 */
#include "services/sessions/session_time.h"

#include <cstdio>
#include <limits>

#include "services/validation/validators.h"

namespace tolvarin::sessions {
namespace {

constexpr std::string_view kInvalidInZone = "session date_start is invalid in local timezone";
constexpr std::string_view kBadForm = "session date_start must be YYYY-MM-DDTHHhmm";

std::optional<util::CivilTime> parse_stored(std::string_view t) { return util::parse_civil_minutes(t, 'T', 'h'); }
std::optional<util::CivilTime> parse_colon(std::string_view t) { return util::parse_civil_minutes(t, 'T', ':'); }

// "YYYY-MM-DDTHH:MM:SS" with an optional fraction and an optional zone mark
// ("Z", "z" or "+HH:MM" / "-HH:MM"), read as the wall time it spells.
// `sub_minute` tells whether the seconds or the fraction are not zero.
std::optional<util::CivilTime> parse_wall_with_seconds(std::string_view t, bool& sub_minute) {
  // The fixed part, date to seconds, takes 19 characters; anything after it can only be a fraction
  // and a zone mark.
  if (t.size() < 19) return std::nullopt;
  auto civil = util::parse_civil_seconds(t.substr(0, 19), 'T');
  if (!civil) return std::nullopt;
  sub_minute = civil->second != 0;
  std::size_t at = 19;
  if (at < t.size() && t[at] == '.') {
    const std::size_t first = ++at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
      if (t[at] != '0') sub_minute = true;
      ++at;
    }
    if (at == first) return std::nullopt;
  }
  if (at == t.size()) return civil;
  const std::string_view zone = t.substr(at);
  if (zone == "Z" || zone == "z") return civil;
  // The offset is checked for its shape and then dropped: 10:00:00+02:00 stays 10:00.
  if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    for (std::size_t i : {1, 2, 4, 5}) {
      if (zone[i] < '0' || zone[i] > '9') return std::nullopt;
    }
    return civil;
  }
  return std::nullopt;
}

}  // namespace

std::string format_session_start(const util::CivilTime& w) {
  // Zero padding keeps each field at a fixed width, so that for four-digit years the order of the
  // texts is the order of the times.
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02uh%02u", w.year, w.month, w.day, w.hour, w.minute);
  return out;
}

std::optional<std::string> stored_session_start(std::string_view text) {
  const std::string_view t = validation::trim(text);
  if (auto w = parse_stored(t)) return format_session_start(*w);
  if (auto w = parse_colon(t)) return format_session_start(*w);
  // On a computer one hour ahead of UTC, 2026-03-01T13:30:45Z becomes 2026-03-01T14h30.
  if (auto instant = util::parse_rfc3339(t)) {
    return format_session_start(util::to_local_civil(instant->seconds));
  }
  return std::nullopt;
}

CommandResult<std::string> normalize_session_date_start(std::string_view text) {
  if (validation::trim(text).empty()) return std::unexpected(CommandError::validation("date_start", "is required"));
  if (auto stored = stored_session_start(text)) return std::move(*stored);
  return std::unexpected(CommandError::validation("date_start", "must be YYYY-MM-DDTHHhmm"));
}

std::expected<std::int64_t, std::string> local_to_utc_millis(const util::CivilTime& wall) {
  const util::LocalResolution r = util::resolve_local(wall);
  if (r.kind == util::LocalResolution::Kind::Nonexistent) return std::unexpected(std::string(kInvalidInZone));
  // In the repeated hour the earlier instant is the first pass of that time.
  return std::chrono::duration_cast<std::chrono::milliseconds>(r.earlier.time_since_epoch()).count();
}

std::expected<std::int64_t, std::string> session_start_epoch_ms(std::string_view text) {
  const std::string_view t = validation::trim(text);
  if (auto w = parse_stored(t)) return local_to_utc_millis(*w);
  if (auto instant = util::parse_rfc3339(t)) return instant->epoch_millis();
  if (auto w = parse_colon(t)) {
    auto ms = local_to_utc_millis(*w);
    if (ms) return ms;
  }
  return std::unexpected(std::string(kBadForm));
}

std::optional<std::string> session_list_bound(std::string_view text, BoundSide side) {
  const std::string_view t = validation::trim(text);
  if (auto w = parse_stored(t)) return format_session_start(*w);
  if (auto w = parse_colon(t)) return format_session_start(*w);
  bool sub_minute = false;
  if (auto w = parse_wall_with_seconds(t, sub_minute)) {
    if (side == BoundSide::Lower && sub_minute) {
      // A lower bound of 10:15:30 becomes 10h16, since a start stored as 10h15 lies before it.
      // Adding the minute to a time point carries over hours and days: 23:59:30 gives 00h00 of the
      // next day.
      const auto next = std::chrono::floor<std::chrono::minutes>(w->as_local()) + std::chrono::minutes{1};
      return format_session_start(util::CivilTime::from_local(next));
    }
    return format_session_start(*w);
  }
  // Ten characters is the length of YYYY-MM-DD; adding a midnight time lets the minute parser
  // check the date itself.
  if (t.size() == 10) {
    if (auto w = util::parse_civil_minutes(std::string(t) + "T00:00", 'T', ':')) {
      if (side == BoundSide::Upper) {
        w->hour = 23;
        w->minute = 59;
      }
      return format_session_start(*w);
    }
  }
  return std::nullopt;
}

}  // namespace tolvarin::sessions
