#pragma once
// Fixed textual forms of instants used across the core.
#include <string>

#include "util/clock.h"

namespace tolvarin::util {

// "2026-03-01T14:30:05.123456Z" (UTC, six fractional digits).
std::string format_rfc3339_micros(SystemTime t);
// "2026-03-01T14:30:05Z" (UTC, whole seconds).
std::string format_rfc3339_seconds(SystemTime t);
// "2026-03-01" (UTC date).
std::string format_utc_date(SystemTime t);

}  // namespace tolvarin::util
