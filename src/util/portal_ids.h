#pragma once
// The forms in which the patient portal receives what the desktop stores:
// session start times as UTC-marked timestamps, and stable name-based UUIDs
// for sessions and patients (every push must name a record by the same value).
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvarin::util {

// "2026-03-01T14h30" -> "2026-03-01T14:30:00Z"; a text that already carries a
// zone ("+" or a final "Z") is returned unchanged; anything else gets its first
// blank turned into "T" and a "Z" appended. No zone conversion happens.
std::string normalize_timestamp_utc(std::string_view text);

// RFC 4122 version 5 UUIDs of the identifier's decimal text.
std::string portal_session_uuid(std::int64_t session_id);
std::string portal_patient_uuid(std::int64_t patient_id);

}  // namespace tolvarin::util
