#pragma once
// A session's start: local wall-clock text of the practitioner's computer,
// to the minute, stored as "%Y-%m-%dT%Hh%M" (2026-03-01T14h30). It names a
// wall-clock time in the computer's local zone (util::local_zone), not an
// instant; the rules that need an instant convert it here.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/command_error.h"
#include "util/local_time.h"

namespace tolvarin::sessions {

// "%Y-%m-%dT%Hh%M" of a wall time (seconds dropped).
[[nodiscard]] std::string format_session_start(const util::CivilTime& wall);

// What a command accepts from the interface, as the text to store: the
// stored form, "%Y-%m-%dT%H:%M", or an RFC 3339 date-time converted to the
// local zone (seconds and fractions dropped, never rounded). Surrounding
// white space is ignored. Refusals: "[date_start] is required",
// "[date_start] must be YYYY-MM-DDTHHhmm" (both logged as validation
// errors). A skipped local time is accepted here; the rules that need the
// instant refuse it.
[[nodiscard]] CommandResult<std::string> normalize_session_date_start(std::string_view text);

// The stored form of an accepted start text (as normalize_session_date_start,
// without its refusals and their log events); nullopt when it is not one.
[[nodiscard]] std::optional<std::string> stored_session_start(std::string_view text);

// Milliseconds since the Unix epoch of a stored (or accepted) start. The
// stored and colon forms are local times; an RFC 3339 text carries its own
// offset. Errors: "session date_start is invalid in local timezone" (the
// stored form inside a skipped hour), "session date_start must be
// YYYY-MM-DDTHHhmm" (anything else that does not convert).
[[nodiscard]] std::expected<std::int64_t, std::string> session_start_epoch_ms(std::string_view text);

// A local wall time as milliseconds since the epoch: the one instant, or the
// earlier of the two in the repeated hour; the skipped hour is the error
// "session date_start is invalid in local timezone".
[[nodiscard]] std::expected<std::int64_t, std::string> local_to_utc_millis(const util::CivilTime& wall);

// A bound of the session list's date filter, in the stored form so that it
// compares with stored starts as time (the interface sends the chosen day
// followed by "T00:00:00.000Z" or "T23:59:59.999Z"; the zone mark has no
// meaning there: the bound is the wall-clock time it spells). A lower bound
// inside a minute moves to the next whole minute, an upper bound to its own
// minute, so that a stored start (whole minutes) is inside exactly when its
// time is. Accepted: RFC 3339 with or without offset (seconds required),
// "%Y-%m-%dT%H:%M", the stored form and a bare date (its first or last
// minute). nullopt for anything else.
enum class BoundSide : std::uint8_t { Lower, Upper };
[[nodiscard]] std::optional<std::string> session_list_bound(std::string_view text, BoundSide side);

}  // namespace tolvarin::sessions
