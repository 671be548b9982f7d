/*
 * Turns the identifiers and names found in imported data into the forms the database is searched
 * by. A link's identifier goes through parse_local_id first, and whether that succeeds decides
 * which column find_linked_record queries. The name key and the time stamp stand apart and touch
 * no database.
 */
#include "services/imports/local_records.h"

#include <date/date.h>

#include <charconv>

#include "util/clock.h"
#include "util/search_text.h"
#include "util/unicode_text.h"

namespace tolvarin::imports {

std::optional<std::int64_t> parse_local_id(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const bool plus = text.front() == '+';
  std::string_view digits = plus ? text.substr(1) : text;
  // from_chars takes a '-' itself but not a '+', and no second sign.
  if (digits.empty() || digits.front() == '+' || (plus && digits.front() == '-')) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops without an error at the first character it cannot take, so "12a" is refused
  // by the end check; a number beyond 64 bits is refused through ec.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

db::SqlResult<std::optional<std::int64_t>> find_linked_record(db::Connection& conn, LocalTable table,
                                                              std::string_view local_id) {
  const bool patient = table == LocalTable::Patient;
  auto id_of = [](const db::Row& r) { return r.int64("id"); };
  // A text that reads as an integer, such as "42", is looked up by id alone; legacy_id is not
  // tried when that finds nothing.
  if (auto id = parse_local_id(local_id)) {
    return conn.query_optional(patient ? "SELECT id FROM patient WHERE id = ?1 AND deleted_at IS NULL"
                                       : "SELECT id FROM session WHERE id = ?1",
                               {*id}, id_of);
  }
  return conn.query_optional(patient ? "SELECT id FROM patient WHERE legacy_id = ?1 AND deleted_at IS NULL"
                                     : "SELECT id FROM session WHERE legacy_id = ?1",
                             {local_id}, id_of);
}

std::string name_key(std::string_view name) { return util::normalize_search(util::join_words(name)); }

std::string import_stamp() {
  // Without the floor, %S would also print the clock's fraction of a second.
  return date::format("%Y-%m-%dT%H:%M:%S", date::floor<std::chrono::seconds>(util::now()));
}

}  // namespace tolvarin::imports
