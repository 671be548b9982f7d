#pragma once
// Reading the CSV texts that other programs export (a booking platform's
// appointment history, a payment terminal's transactions): one delimiter,
// fields optionally enclosed in double quotes (a doubled quote inside stands
// for one; delimiters and line breaks inside are literal), records ending at
// a line feed, a carriage return or both, records of any length, a UTF-8
// byte-order mark at the very start ignored.
//
// The reader walks the text once and hands out one record at a time into a
// vector the caller reuses, so reading a file costs the file itself plus one
// record. A record is bounded, so that one line of a hostile file cannot take
// the memory: at most kMaxFields fields of at most kMaxFieldBytes bytes each.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::util::csv {

// The delimiter of a text whose first line is its header: the first line
// (up to the first line feed, a carriage return before it dropped) is split
// naively, quotes not considered, once at ',' and once at ';'; ';' when it
// gives strictly more pieces, else ','. A line with neither gives ','.
[[nodiscard]] char choose_delimiter(std::string_view text);

inline constexpr std::size_t kMaxFields = 1024;
inline constexpr std::size_t kMaxFieldBytes = std::size_t{1} << 20;

struct Limits {
  std::size_t max_fields = kMaxFields;
  std::size_t max_field_bytes = kMaxFieldBytes;
};

class Reader {
 public:
  Reader(std::string_view text, char delimiter, Limits limits = {});

  // The next record's fields into `fields` (cleared first): true, or false
  // at the end of the text. Empty lines are no records and are passed over
  // (they still count in record_number()). A quoted field still open at the
  // end of the text cannot be read: the error names the line it started on.
  // A record beyond the limits is refused as soon as it goes past them
  // ("record has more than 1024 fields", "field 3 holds more than 1048576
  // bytes").
  [[nodiscard]] std::expected<bool, std::string> next(std::vector<std::string>& fields);

  // The number of the record last read, counting from 1 and counting the
  // empty lines passed over, so that it is the row a spreadsheet shows.
  [[nodiscard]] std::uint64_t record_number() const { return record_number_; }

 private:
  // Moves past one line break at pos_ (CR LF, LF or CR); counts the line.
  void skip_line_break();

  std::string_view text_;
  char delimiter_;
  Limits limits_;
  std::size_t pos_ = 0;
  std::uint64_t record_number_ = 0;
  std::uint64_t line_ = 1;
};

}  // namespace tolvarin::util::csv
