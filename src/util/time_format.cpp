#include "util/time_format.h"

#include <date/date.h>

namespace tolvarin::util {

std::string format_rfc3339_micros(SystemTime t) {
  auto us = std::chrono::floor<std::chrono::microseconds>(t);
  return date::format("%FT%TZ", us);
}

std::string format_rfc3339_seconds(SystemTime t) {
  return date::format("%FT%TZ", std::chrono::floor<std::chrono::seconds>(t));
}

std::string format_utc_date(SystemTime t) { return date::format("%F", std::chrono::floor<date::days>(t)); }

}  // namespace tolvarin::util
