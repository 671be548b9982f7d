#pragma once
// The activity statistics commands: get_dashboard_stats,
// get_latest_activity_date, get_financial_summary, get_revenue_buckets,
// get_revenue_by_tariff, get_patient_flow, get_patient_engagement,
// get_therapy_duration_stats, get_session_modality_stats,
// get_session_status_stats and get_no_show_stats. Thin glue around
// services/statistics under the log target "stats": the guard first, then
// the day arguments, then one read closure on a pooled connection.
#include "commands/command_table.h"

namespace tolvarin::commands {

void register_statistics_commands(app::CommandTable& table);

}  // namespace tolvarin::commands
