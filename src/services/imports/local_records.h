#pragma once
// Finding the local record an outside identifier links to, and the name key
// by which imported names meet stored ones. Shared by the scans and imports
// of this area.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "database/sqlite.h"

namespace tolvarin::imports {

enum class LocalTable : std::uint8_t { Patient, Session };

// The id of the record a link's `local_id` names, when that record is still
// there (a patient also not deleted): a decimal id (one optional sign), or
// the record's former text key, which links written before integer keys
// hold (today's `legacy_id`). nullopt when the query truly found nothing; a
// failing query is its error, so that a passing failure never counts as a
// record that is gone.
[[nodiscard]] db::SqlResult<std::optional<std::int64_t>> find_linked_record(db::Connection& conn, LocalTable table,
                                                                            std::string_view local_id);

// A signed 64-bit decimal integer with one optional leading sign, nothing
// else.
[[nodiscard]] std::optional<std::int64_t> parse_local_id(std::string_view text);

// The form in which names are compared: words joined by one blank, then
// accents and case removed (the search normal form).
[[nodiscard]] std::string name_key(std::string_view name);

// "%Y-%m-%dT%H:%M:%S" of the clock's now, in UTC: the stamp of the
// appointment import's rows.
[[nodiscard]] std::string import_stamp();

}  // namespace tolvarin::imports
