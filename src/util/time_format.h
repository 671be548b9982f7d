#pragma once
// Fixed textual forms of instants used across the core.
#include <string>

#include "util/clock.h"

namespace tolvarin::util {

// "2026-03-01T14:30:05.123456Z" (UTC, six fractional digits).
std::string format_rfc3339_micros(SystemTime t);
// "2026-03-01T14:30:05Z" (UTC, whole seconds).
std::string format_rfc3339_seconds(SystemTime t);
// The same from whole seconds, which reach the years a SystemTime cannot
// (its nanoseconds end in 2262). Four-digit years: 0000 to 9999.
std::string format_rfc3339_seconds(std::chrono::sys_seconds t);
// "2026-03-01T13:30:05.123456700+00:00": UTC, the offset written +00:00 (never
// Z), a fraction only when the instant is not a whole second, with 3, 6 or 9
// digits, the fewest that hold it exactly. The form of the timestamps that
// the patient and session commands store.
std::string format_rfc3339_utc_offset(SystemTime t);
// The same with the suffix "Z": "2026-03-01T13:30:05.123Z". The form of the
// instants in the account files.
std::string format_rfc3339_utc_z(SystemTime t);
// The injectable clock's "now" in that form: the created_at / updated_at text
// every write stores.
std::string now_text();
// "2026-03-01" (UTC date).
std::string format_utc_date(SystemTime t);

}  // namespace tolvarin::util
