#pragma once
// Rows read into described records (util/record.h): each member is read from
// the result column of the same name, so a query names its columns (or
// aliases) after the record's members and the mapping is never written out.
//
//   auto rows = st->query_all({patient_id}, db::read_record<SessionListItem>);
//
// Members must be column types (integers, bool, double, text, blob, their
// optionals) or choices, read from their text. A member declared
// json::defaulted keeps its default when its column is NULL.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "database/sqlite.h"
#include "util/record.h"

namespace tolvarin::db {

namespace detail {

template <class T>
inline constexpr bool kColumnType =
    std::is_same_v<T, std::int64_t> || std::is_same_v<T, int> || std::is_same_v<T, bool> || std::is_same_v<T, double> ||
    std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<std::uint8_t>>;

template <class T>
struct ColumnValue {
  static SqlResult<T> read(const Row& row, std::string_view column) {
    if constexpr (kColumnType<T>) {
      return row.get<T>(column);
    } else if constexpr (json::Choice<T>) {
      auto text = row.get<std::string>(column);
      if (!text) return std::unexpected(std::move(text.error()));
      const auto names = choice_names(T{});
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == *text) return static_cast<T>(i);
      }
      return std::unexpected(
          SqlError{SqlError::Kind::InvalidColumnType, 0, "unexpected value in column " + std::string(column), {}});
    } else {
      static_assert(json::detail::kAlwaysFalse<T>, "this member is not a column");
    }
  }
};

template <class T>
struct ColumnValue<std::optional<T>> {
  static SqlResult<std::optional<T>> read(const Row& row, std::string_view column) {
    if constexpr (kColumnType<T>) {
      return row.get<std::optional<T>>(column);
    } else {
      auto null = row.is_null(column);
      if (!null) return std::unexpected(std::move(null.error()));
      if (*null) return std::optional<T>{};
      auto v = ColumnValue<T>::read(row, column);
      if (!v) return std::unexpected(std::move(v.error()));
      return std::optional<T>{std::move(*v)};
    }
  }
};

}  // namespace detail

// The record from the current row; the first column that fails is the error.
template <json::DescribedRecord R>
[[nodiscard]] SqlResult<R> read_record(const Row& row) {
  R out{};
  std::optional<SqlError> error;
  json::for_each_member<R>([&](const auto& m) {
    if (error) return;
    using T = typename std::remove_cvref_t<decltype(m)>::value_type;
    if constexpr (!json::detail::IsOptional<T>::value) {
      if (m.presence == json::Presence::Defaulted) {
        // NULL keeps the member's default.
        auto v = detail::ColumnValue<std::optional<T>>::read(row, m.name);
        if (!v) {
          error = std::move(v.error());
        } else if (*v) {
          out.*(m.pointer) = std::move(**v);
        }
        return;
      }
    }
    auto v = detail::ColumnValue<T>::read(row, m.name);
    if (v) {
      out.*(m.pointer) = std::move(*v);
    } else {
      error = std::move(v.error());
    }
  });
  if (error) return std::unexpected(std::move(*error));
  return out;
}

// "a, b, c": the record's member names as a select list, for tables whose
// columns carry the members' names.
template <json::DescribedRecord R>
[[nodiscard]] std::string column_list() {
  std::string out;
  for (std::string_view name : json::kDescription<R>.names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace tolvarin::db
