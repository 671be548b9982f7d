#pragma once
// What both import readers (appointments and payment transactions) share:
// finding columns by their header names, and reading the cells whose forms
// vary from one export to the next (dates, decimal numbers).
#include <date/date.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/command_error.h"

namespace tolvarin::imports {

// Header name (trimmed, fully lower-cased) to its 0-based column; when two
// header cells give the same name the rightmost one is kept.
using HeaderIndex = std::unordered_map<std::string, std::size_t>;
[[nodiscard]] HeaderIndex header_index(const std::vector<std::string>& header);

// The column of the first candidate name present (candidates are lower-cased
// before the lookup); otherwise ValidationError "Required CSV column not
// found. Expected one of: <every candidate, joined by ', '>" (no log).
[[nodiscard]] CommandResult<std::size_t> find_required_column(const HeaderIndex& index,
                                                              std::span<const std::string_view> candidates);
[[nodiscard]] std::optional<std::size_t> find_optional_column(const HeaderIndex& index,
                                                              std::span<const std::string_view> candidates);

// The cell at `column` of a record, or "" past the record's end, trimmed of
// white space.
[[nodiscard]] std::string_view cell(const std::vector<std::string>& record, std::size_t column);

// A calendar date read leniently: the text is trimmed, cut before its first
// 'T' and then before its first blank (so "2024-03-05T10:00:00" and
// "05/03/2024 10:00" keep their day), then read with the first of these
// patterns that takes the whole of it: %Y-%m-%d, %d/%m/%Y, %d.%m.%Y,
// %Y/%m/%d, %m/%d/%Y, %d-%m-%Y (day and month one or two digits, year one to
// four). The date must exist. Day-first comes before month-first: 01/02/2024
// is the 1st of February; 12/25/2024 is read month-first.
[[nodiscard]] std::optional<date::year_month_day> parse_import_date(std::string_view text);

// The whole text as one of the fixed patterns "%d/%m/%Y" (when `slashes`) or
// "%Y-%m-%d", with the digit counts above; nullopt when it is not.
[[nodiscard]] std::optional<date::year_month_day> parse_date_exactly(std::string_view text, bool slashes);

// "%Y-%m-%d" with a four-digit, zero-padded year.
[[nodiscard]] std::string format_date(const date::year_month_day& day);

// Today's date in UTC, from the injectable clock.
[[nodiscard]] date::year_month_day today_utc();

// A decimal number written with an optional sign, digits with at most one
// decimal point (at least one digit in all) and an optional exponent; nothing
// else (no blanks, no words such as "inf" or "nan", no hexadecimal). The
// value may be infinite when the exponent overflows ("1e400").
[[nodiscard]] std::optional<double> parse_decimal(std::string_view text);

}  // namespace tolvarin::imports
