#pragma once
// The activity statistics computed in full, every figure by one pass of SQL
// over the sessions themselves (no kept totals): what the figures must equal
// whatever writes came before. Same arguments and results as the services of
// services/statistics/statistics.h.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/patients/patient_lists.h"
#include "services/statistics/statistics.h"

namespace tolvarin::test::stats_reference {

using stats::Period;

[[nodiscard]] CommandResult<stats::DashboardStats> dashboard_stats(db::Connection& conn, const stats::WeekBounds& week,
                                                                   const std::string& today, bool indexing_ready,
                                                                   bool embeddings_ready);
[[nodiscard]] CommandResult<std::optional<std::string>> latest_activity_date(db::Connection& conn);
[[nodiscard]] CommandResult<std::vector<stats::FinancialSummary>> financial_summary(db::Connection& conn,
                                                                                    const Period& period,
                                                                                    const Period& comparison);
[[nodiscard]] CommandResult<std::vector<stats::RevenueBucket>> revenue_buckets(db::Connection& conn,
                                                                               const Period& period,
                                                                               std::string_view granularity,
                                                                               const Period& comparison);
[[nodiscard]] CommandResult<std::vector<stats::TariffRevenue>> revenue_by_tariff(db::Connection& conn,
                                                                                 const Period& period);
[[nodiscard]] CommandResult<stats::PatientFlow> patient_flow_stats(db::Connection& conn, const Period& period);
[[nodiscard]] CommandResult<stats::PatientEngagement> patient_engagement(db::Connection& conn, const Period& period);
[[nodiscard]] CommandResult<std::vector<stats::TherapyDurationRow>> therapy_duration_rows(db::Connection& conn);
[[nodiscard]] CommandResult<std::vector<stats::CategoryCount>> session_modality_stats(db::Connection& conn,
                                                                                      const std::string& from,
                                                                                      const std::string& to);
[[nodiscard]] CommandResult<std::vector<stats::StatusGroupCount>> session_status_stats(db::Connection& conn,
                                                                                       const std::string& from,
                                                                                       const std::string& to);
[[nodiscard]] CommandResult<stats::NoShowStats> no_show_stats(db::Connection& conn, std::string_view today);

// The two patient lists computed from the sessions themselves (each
// patient's sessions grouped and counted), in the lists' order: patients of
// equal names come in no defined order. `year` is the allowance's year.
[[nodiscard]] CommandResult<std::vector<patients::PatientListItem>> patient_list(db::Connection& conn);
[[nodiscard]] CommandResult<std::vector<patients::PatientWithRemainingMutuelle>> patients_with_remaining_mutuelle(
    db::Connection& conn, const std::string& year);

}  // namespace tolvarin::test::stats_reference
