/*
 * Turns the text of import files into column positions, trimmed cells, calendar dates and decimal
 * numbers. A caller builds a `HeaderIndex` from the header row, resolves its columns through it
 * and then reads each record by position with `cell`. Both date readers rest on `parse_pattern`,
 * which knows one separator and one order at a time: the exact reader tries a single pattern, the
 * lenient one a fixed list. Unreadable dates and numbers give an empty optional, whereas a missing
 * required column gives an error with a message.
 */
#include "services/imports/csv_columns.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <system_error>

#include "util/clock.h"
#include "util/unicode_text.h"

namespace tolvarin::imports {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// `min_digits`..`max_digits` decimal digits, nothing else.
std::optional<unsigned> number(std::string_view text, std::size_t min_digits, std::size_t max_digits) {
  // The length limit also keeps the sum from overflowing, since the callers here allow four digits
  // at most.
  if (text.size() < min_digits || text.size() > max_digits) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

enum class Order : std::uint8_t { YearMonthDay, DayMonthYear, MonthDayYear };

// Three numbers separated by `separator`, in `order`.
std::optional<date::year_month_day> parse_pattern(std::string_view text, char separator, Order order) {
  const std::size_t first = text.find(separator);
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = text.find(separator, first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // The last part runs to the end of the text, so a surplus separator ends up in it and is refused
  // as a non-digit: "1/2/3/4" leaves "3/4".
  const std::string_view parts[3] = {text.substr(0, first), text.substr(first + 1, second - first - 1),
                                     text.substr(second + 1)};
  std::optional<unsigned> year;
  std::optional<unsigned> month;
  std::optional<unsigned> day;
  switch (order) {
    case Order::YearMonthDay:
      year = number(parts[0], 1, 4), month = number(parts[1], 1, 2), day = number(parts[2], 1, 2);
      break;
    case Order::DayMonthYear:
      day = number(parts[0], 1, 2), month = number(parts[1], 1, 2), year = number(parts[2], 1, 4);
      break;
    case Order::MonthDayYear:
      month = number(parts[0], 1, 2), day = number(parts[1], 1, 2), year = number(parts[2], 1, 4);
      break;
  }
  if (!year || !month || !day) return std::nullopt;
  const date::year_month_day ymd{date::year{static_cast<int>(*year)}, date::month{*month}, date::day{*day}};
  // Refuses days the calendar does not have, such as 31 February, and months above 12. The lenient
  // reader relies on this to move on to its next pattern.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

}  // namespace

HeaderIndex header_index(const std::vector<std::string>& header) {
  HeaderIndex index;
  for (std::size_t i = 0; i < header.size(); ++i) {
    // When two headers differ only in case or outer blanks, the later column replaces the earlier
    // one.
    index[util::to_lower(util::trim_white_space(header[i]))] = i;
  }
  return index;
}

std::optional<std::size_t> find_optional_column(const HeaderIndex& index,
                                                std::span<const std::string_view> candidates) {
  // The order of the candidates decides, not the order of the columns in the file: the first name
  // found wins.
  for (std::string_view name : candidates) {
    if (auto it = index.find(util::to_lower(name)); it != index.end()) return it->second;
  }
  return std::nullopt;
}

CommandResult<std::size_t> find_required_column(const HeaderIndex& index,
                                                std::span<const std::string_view> candidates) {
  if (auto found = find_optional_column(index, candidates)) return *found;
  std::string names;
  for (std::string_view name : candidates) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  return std::unexpected(CommandError(CommandError::Kind::ValidationError,
                                      "Required CSV column not found. Expected one of: " + names));
}

std::string_view cell(const std::vector<std::string>& record, std::size_t column) {
  // A record shorter than the header reads as empty cells. The result is a view, so `record` must
  // outlive it.
  if (column >= record.size()) return {};
  return util::trim_white_space(record[column]);
}

// Does not trim or cut off a time, so " 05/03/2024" with its leading blank is refused.
std::optional<date::year_month_day> parse_date_exactly(std::string_view text, bool slashes) {
  return slashes ? parse_pattern(text, '/', Order::DayMonthYear) : parse_pattern(text, '-', Order::YearMonthDay);
}

std::optional<date::year_month_day> parse_import_date(std::string_view text) {
  std::string_view day = util::trim_white_space(text);
  if (day.empty()) return std::nullopt;
  // Cuts off a time of day: "2024-03-05T09:30" and "2024-03-05 09:30" both leave "2024-03-05".
  // Without the character `find` gives `npos` and the whole text stays.
  day = day.substr(0, day.find('T'));
  day = day.substr(0, day.find(' '));
  struct Pattern {
    char separator;
    Order order;
  };
  // The order settles ambiguous dates, so day before month must stay ahead of month before day.
  // "03/04/2024" is 3 April, while "12/25/2024" fails as day 12 of month 25, then as a year-first
  // date, and is read as 25 December.
  static constexpr Pattern kPatterns[] = {
      {'-', Order::YearMonthDay}, {'/', Order::DayMonthYear}, {'.', Order::DayMonthYear},
      {'/', Order::YearMonthDay}, {'/', Order::MonthDayYear}, {'-', Order::DayMonthYear},
  };
  for (const auto& p : kPatterns) {
    if (auto ymd = parse_pattern(day, p.separator, p.order)) return ymd;
  }
  return std::nullopt;
}

std::string format_date(const date::year_month_day& day) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

// Rounds down to the start of the UTC day, which near midnight can differ from the local date.
date::year_month_day today_utc() { return date::year_month_day{date::floor<date::days>(util::now())}; }

// Accepts the whole text or nothing: "12", ".5", "5." and "-1.5e3" pass, while "1,5", "inf" and
// text with blanks around it do not.
std::optional<double> parse_decimal(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  }
  // Refuses empty text, a lone sign and a lone point. It also guarantees that `text.front()` below
  // has a character to read.
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exponent_digits;
    // An exponent mark needs digits after it, so "2e" and "2e+" are refused.
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  // The syntax is checked; from_chars reads it whatever the C locale says.
  const bool negative = text.front() == '-';
  // `from_chars` does not take a leading plus, so either sign is removed here and a minus is put
  // back at the end: "-1.5" is read as 1.5 and then negated.
  const std::string_view unsigned_text = text.substr(text.front() == '+' || negative ? 1 : 0);
  double value = 0;
  const auto [end, ec] =
      std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Too large gives an infinity, too small zero.
    const bool tiny = unsigned_text.find("e-") != std::string_view::npos ||
                      unsigned_text.find("E-") != std::string_view::npos;
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc() || end != unsigned_text.data() + unsigned_text.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace tolvarin::imports
