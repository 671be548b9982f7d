#pragma once
// Failures the error telemetry is told about by a dotted code
// ("db.unlock.invalid_password", "db.unlock.failed", ...). The code is the
// event's whole message: it names the outcome and carries nothing the
// practitioner typed.
//
// The report is one error-level log event under `target` whose message is the
// code, with the fields `command` (the command's name) and `report_level`
// ("warning" or "error", the level the telemetry event should carry); the
// telemetry layer of the log turns error-level events into telemetry events
// at that level.
#include <cstdint>
#include <string_view>

namespace tolvarin::commands {

enum class ReportLevel : std::uint8_t { Warning, Error };

void report_failure(std::string_view target, std::string_view code, ReportLevel level, std::string_view command);

}  // namespace tolvarin::commands
