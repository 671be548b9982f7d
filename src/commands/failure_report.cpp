/*
 * Writes one log event per report, at error level even for a warning, whose milder level appears
 * only in a field.
 */
#include "commands/failure_report.h"

#include "util/log.h"

namespace tolvarin::commands {

void report_failure(std::string_view target, std::string_view code, ReportLevel level, std::string_view command) {
  log::error(target, code,
             {{"command", log::display(command)},
              {"report_level", log::display(level == ReportLevel::Warning ? "warning" : "error")}});
}

}  // namespace tolvarin::commands
