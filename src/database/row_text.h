#pragma once
// Rows written straight to the JSON text of their records, for the long or
// often asked answers: no record is built, no text copied twice, and each
// cell is read with one call into the library. A row whose cells are not
// plainly what the record's reading takes (another storage class, a text to
// escape or that is not UTF-8, a column missing) is read as its record and
// written from it, so the text and the errors stay exactly those of the
// record's path.
//
//   db::RowText<PatientListItem> text(columns, out);
//   while (has a row) if (auto w = text.write(row, read_patient_list_item); !w) ...
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.h"
#include "util/json.h"
#include "util/record.h"

namespace tolvarin::db {

// How a member is written from its column.
enum class CellForm : std::uint8_t {
  Integer,          // an INTEGER cell
  OptionalInteger,  // NULL or an INTEGER cell
  Text,             // a TEXT cell
  OptionalText,     // NULL or a TEXT cell
  DefaultedText,    // a TEXT cell, or NULL for the column's `when_null` text
  OptionalDecimal,  // NULL, or a REAL or INTEGER cell read as a decimal
  Floored,          // an INTEGER cell, written as 0 when below
  Flag,             // an INTEGER cell: true unless 0
};

struct WrittenColumn {
  std::string_view column;
  CellForm form;
  std::string_view when_null = {};  // DefaultedText only
};

// One column per member of R, in the order of its description.
template <class R>
using WrittenColumns = std::array<WrittenColumn, json::kDescription<R>.size>;

namespace detail {

// "{\"id\":", ",\"first_name\":" and so on: each member's name with what
// goes before it and the colon after it.
template <class R>
const std::vector<std::string>& member_openings() {
  static const std::vector<std::string> openings = [] {
    std::vector<std::string> out;
    for (std::string_view name : json::kDescription<R>.names) {
      std::string opening = out.empty() ? "{" : ",";
      json::detail::write_string(opening, name);
      opening += ':';
      out.push_back(std::move(opening));
    }
    return out;
  }();
  return openings;
}

inline void append_integer(std::string& out, std::int64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

inline bool append_plain_text(std::string& out, std::string_view text) {
  if (!json::detail::is_plain_text(text)) return false;
  out += '"';
  out += text;
  out += '"';
  return true;
}

// Writes the row as its record's text; false (with part of it written) when
// a cell is not plainly what the reading takes.
template <class R>
bool write_plain_row(const Row& row, const WrittenColumns<R>& columns, const std::vector<int>& at, std::string& out) {
  const auto& openings = member_openings<R>();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    out += openings[i];
    const Row::Cell c = row.cell(at[i]);
    using Type = Row::Cell::Type;
    const CellForm form = columns[i].form;
    if (c.type == Type::Null) {
      if (form == CellForm::OptionalInteger || form == CellForm::OptionalText || form == CellForm::OptionalDecimal) {
        out += "null";
        continue;
      }
      if (form == CellForm::DefaultedText) {
        if (!append_plain_text(out, columns[i].when_null)) return false;
        continue;
      }
      return false;
    }
    switch (form) {
      case CellForm::Integer:
      case CellForm::OptionalInteger:
        if (c.type != Type::Integer) return false;
        append_integer(out, c.integer);
        break;
      case CellForm::Text:
      case CellForm::OptionalText:
      case CellForm::DefaultedText:
        if (c.type != Type::Text || !append_plain_text(out, c.text)) return false;
        break;
      case CellForm::OptionalDecimal:
        // A decimal column keeps a whole amount as an integer; the reading
        // converts it as the library does.
        if (c.type == Type::Integer) {
          json::detail::write_double(out, static_cast<double>(c.integer));
        } else if (c.type == Type::Real) {
          json::detail::write_double(out, c.real);
        } else {
          return false;
        }
        break;
      case CellForm::Floored:
        if (c.type != Type::Integer) return false;
        append_integer(out, std::max<std::int64_t>(0, c.integer));
        break;
      case CellForm::Flag:
        if (c.type != Type::Integer) return false;
        out += c.integer != 0 ? "true" : "false";
        break;
    }
  }
  out += '}';
  return true;
}

}  // namespace detail

// Writes rows of R, one after the other and separated by commas, to `out`:
// the text json::write_text gives for the records that `read` makes of
// them. The columns are found by name in the first row.
template <class R>
class RowText {
 public:
  RowText(const WrittenColumns<R>& columns, std::string& out) : columns_(columns), out_(out) {}

  // The current row of a statement; the record's reading error when the
  // row is not plain and cannot be read as a record either.
  template <class Read>
  SqlResult<void> write(const Row& row, Read&& read) {
    if (count_ == 0) {
      for (const auto& c : columns_) {
        auto index = row.column_index(c.column);
        every_column_ = every_column_ && index.has_value();
        at_.push_back(index.value_or(-1));
      }
    } else {
      out_ += ',';
    }
    const std::size_t start = out_.size();
    if (!every_column_ || !detail::write_plain_row<R>(row, columns_, at_, out_)) {
      out_.resize(start);
      auto record = read(row);
      if (!record) return std::unexpected(std::move(record.error()));
      json::write_text(out_, *record);
    }
    ++count_;
    return {};
  }

  // The rows written so far.
  std::int64_t count() const { return count_; }

 private:
  const WrittenColumns<R>& columns_;
  std::string& out_;
  std::vector<int> at_;
  bool every_column_ = true;
  std::int64_t count_ = 0;
};

}  // namespace tolvarin::db
