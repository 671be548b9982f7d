/*
 * Checks and produces the YYYY-MM-DD texts that bound the statistics, and gives each known
 * currency its number of decimal places. The optional parser goes through parse_stats_date(), and
 * check_range_order() relies on the fixed-width form that parser returns. week_of() takes a day in
 * that same form, as local_today() writes it, and returns the Monday and Sunday around it.
 */
#include <date/date.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "services/statistics/statistics.h"
#include "util/clock.h"
#include "util/local_time.h"
#include "util/unicode_text.h"

namespace tolvarin::stats {

namespace {

// True for an empty text too; the callers pass slices whose length is already fixed.
bool digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

CommandResult<std::string> parse_stats_date(std::string_view text, std::string_view field) {
  const std::string_view day = util::trim_white_space(text);
  auto refuse = [&] {
    return std::unexpected(
        CommandError(CommandError::Kind::ValidationError, std::string(field) + " must be YYYY-MM-DD"));
  };
  // The length is tested first, so the indexes and slices after it stay in range; the digit tests
  // keep std::stoi from throwing below.
  if (day.size() != 10 || day[4] != '-' || day[7] != '-' || !digits(day.substr(0, 4)) || !digits(day.substr(5, 2)) ||
      !digits(day.substr(8, 2))) {
    return refuse();
  }
  const int y = std::stoi(std::string(day.substr(0, 4)));
  const unsigned m = static_cast<unsigned>(std::stoi(std::string(day.substr(5, 2))));
  const unsigned d = static_cast<unsigned>(std::stoi(std::string(day.substr(8, 2))));
  // Digits alone do not make a date: 2023-02-29 passes the test above and is refused here.
  if (!date::year_month_day(date::year(y), date::month(m), date::day(d)).ok()) return refuse();
  return std::string(day);
}

CommandResult<std::optional<std::string>> parse_optional_stats_date(const std::optional<std::string>& text,
                                                                    std::string_view field) {
  if (!text) return std::optional<std::string>{};
  auto day = parse_stats_date(*text, field);
  if (!day) return std::unexpected(std::move(day.error()));
  return std::optional<std::string>(std::move(*day));
}

CommandResult<void> check_range_order(const std::optional<std::string>& from, const std::optional<std::string>& to) {
  // With fixed-width, zero-padded fields, text order is date order: "2024-09-30" sorts before
  // "2024-10-01". An open end is accepted, and so are equal days.
  if (from && to && *from > *to) {
    return std::unexpected(CommandError::validation("date_from", "must be before or equal to date_to"));
  }
  return {};
}

CommandResult<int> currency_minor_exponent(std::string_view code) {
  if (code == "EUR" || code == "CHF") return 2;
  if (code == "MGA") return 0;
  return std::unexpected(CommandError::internal("session_stats", "unknown currency: " + std::string(code)));
}

std::string local_today() {
  const auto civil = util::to_local_civil(std::chrono::floor<std::chrono::seconds>(util::now()));
  char out[16];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", civil.year, civil.month, civil.day);
  return out;
}

// Does no checking of its own: text without digits in these places makes std::stoi throw.
WeekBounds week_of(std::string_view today) {
  const int y = std::stoi(std::string(today.substr(0, 4)));
  const unsigned m = static_cast<unsigned>(std::stoi(std::string(today.substr(5, 2))));
  const unsigned d = static_cast<unsigned>(std::stoi(std::string(today.substr(8, 2))));
  const date::sys_days day{date::year(y) / date::month(m) / date::day(d)};
  const date::weekday wd{day};
  // Weekday subtraction wraps within 0 to 6. For Wednesday 2024-05-01 it gives 2, so the week runs
  // from 2024-04-29 to 2024-05-05, across the month's edge.
  const auto since_monday = (wd - date::Monday).count();  // 0 on Monday, 6 on Sunday
  const date::sys_days monday = day - date::days(since_monday);
  return {date::format("%Y-%m-%d", monday), date::format("%Y-%m-%d", monday + date::days(6))};
}

}  // namespace tolvarin::stats
