#pragma once
// The activity statistics: read-only figures over sessions, patients and
// tariffs for the dashboard, the activity screen and a patient's billing
// summary. Every function takes one connection and only reads; counting,
// grouping and summing happen in SQL, the program converts and arranges the
// handful of grouped rows. The figures over the whole practice read the kept
// totals (database/stats_totals.h), so their cost follows the number of days
// and patients, not of sessions.
//
// Money is summed per session currency in minor units and sent in major units
// (minor / 10^exponent, unrounded); currencies are never converted into one
// another. A session's amount is its billed amount, else the tariff amount
// copied onto it, else its tariff's current amount; where a writer left the
// minor column of one of those empty, its major column times the currency's
// factor stands in.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.h"
#include "util/command_error.h"
#include "util/record.h"

namespace tolvarin::stats {

// ---------------------------------------------------------------- frame

// A day argument: trimmed of white space, then exactly "%Y-%m-%d" naming an
// existing day; gives its normalised text. Refusal: ValidationError
// "<field> must be YYYY-MM-DD" (no event).
[[nodiscard]] CommandResult<std::string> parse_stats_date(std::string_view text, std::string_view field);
[[nodiscard]] CommandResult<std::optional<std::string>> parse_optional_stats_date(
    const std::optional<std::string>& text, std::string_view field);
// Both bounds given and the first after the second:
// "[date_from] must be before or equal to date_to".
[[nodiscard]] CommandResult<void> check_range_order(const std::optional<std::string>& from,
                                                    const std::optional<std::string>& to);

// Digits after the decimal point of a currency ("EUR" and "CHF" 2, "MGA" 0);
// anything else is Internal "[session_stats] unknown currency: <code>".
[[nodiscard]] CommandResult<int> currency_minor_exponent(std::string_view code);

// Today's local day as "%Y-%m-%d", from the injectable clock.
[[nodiscard]] std::string local_today();

// ---------------------------------------------------------------- dashboard

struct DashboardStats {
  std::uint64_t total_patients = 0;
  std::uint64_t sessions_this_week = 0;
  std::uint64_t unpaid_sessions = 0;
  bool indexing_ready = false;
  bool embeddings_ready = false;
  bool operator==(const DashboardStats&) const = default;
  static constexpr auto describe() {
    using D = DashboardStats;
    return json::record<D>("DashboardStats", json::member("total_patients", &D::total_patients),
                           json::member("sessions_this_week", &D::sessions_this_week),
                           json::member("unpaid_sessions", &D::unpaid_sessions),
                           json::member("indexing_ready", &D::indexing_ready),
                           json::member("embeddings_ready", &D::embeddings_ready));
  }
};

// The Monday and the Sunday of the week holding `today` ("%Y-%m-%d").
struct WeekBounds {
  std::string first;
  std::string last;
};
[[nodiscard]] WeekBounds week_of(std::string_view today);

// `today` bounds the unpaid count (sessions dated today or earlier).
[[nodiscard]] CommandResult<DashboardStats> dashboard_stats(db::Connection& conn, const WeekBounds& week,
                                                            const std::string& today, bool indexing_ready,
                                                            bool embeddings_ready);
// The SQL date-time of the latest completed session of a kept patient.
[[nodiscard]] CommandResult<std::optional<std::string>> latest_activity_date(db::Connection& conn);

// ---------------------------------------------------------------- financial summary

struct FinancialSummary {
  std::string currency;
  double total_revenue = 0;
  std::uint64_t session_count = 0;
  double average_revenue_per_session = 0;
  std::uint64_t unpaid_session_count = 0;
  double lost_revenue_cancelled = 0;
  double lost_revenue_no_show_unpaid = 0;
  std::optional<double> comparison_total_revenue;
  std::optional<std::uint64_t> comparison_session_count;
  std::optional<double> comparison_average_revenue;
  bool operator==(const FinancialSummary&) const = default;
  static constexpr auto describe() {
    using F = FinancialSummary;
    return json::record<F>("FinancialSummary", json::member("currency", &F::currency),
                           json::member("total_revenue", &F::total_revenue),
                           json::member("session_count", &F::session_count),
                           json::member("average_revenue_per_session", &F::average_revenue_per_session),
                           json::member("unpaid_session_count", &F::unpaid_session_count),
                           json::member("lost_revenue_cancelled", &F::lost_revenue_cancelled),
                           json::member("lost_revenue_no_show_unpaid", &F::lost_revenue_no_show_unpaid),
                           json::member("comparison_total_revenue", &F::comparison_total_revenue),
                           json::member("comparison_session_count", &F::comparison_session_count),
                           json::member("comparison_average_revenue", &F::comparison_average_revenue));
  }
};

// A period: both days given, or none (a bound given alone counts as none).
struct Period {
  std::optional<std::string> from;
  std::optional<std::string> to;
  [[nodiscard]] bool given() const { return from && to; }
};

[[nodiscard]] CommandResult<std::vector<FinancialSummary>> financial_summary(db::Connection& conn, const Period& period,
                                                                             const Period& comparison);

// ---------------------------------------------------------------- patient billing summary

// One currency's share of a patient's money position, in that currency.
struct PatientBillingCurrency {
  std::string currency;
  double revenue_total = 0;
  double revenue_ytd = 0;
  double unpaid_amount = 0;
  std::int64_t unpaid_count = 0;
  bool operator==(const PatientBillingCurrency&) const = default;
  static constexpr auto describe() {
    using P = PatientBillingCurrency;
    return json::record<P>(
        "PatientBillingCurrency", json::member("currency", &P::currency),
        json::member("revenue_total", &P::revenue_total), json::member("revenue_ytd", &P::revenue_ytd),
        json::member("unpaid_amount", &P::unpaid_amount), json::member("unpaid_count", &P::unpaid_count));
  }
};

struct PatientBillingSummary {
  double revenue_total = 0;
  double revenue_ytd = 0;
  double unpaid_amount = 0;
  std::int64_t unpaid_count = 0;
  std::int64_t mutuelle_total = 0;
  std::int64_t mutuelle_used_ytd = 0;
  std::int64_t mutuelle_remaining = 0;
  std::int64_t sessions_to_bill = 0;
  // The amounts above add every currency into one figure; these keep each
  // currency apart (ascending codes), for screens that show money.
  std::vector<PatientBillingCurrency> per_currency;
  bool operator==(const PatientBillingSummary&) const = default;
  static constexpr auto describe() {
    using P = PatientBillingSummary;
    return json::record<P>(
        "PatientBillingSummary", json::member("revenue_total", &P::revenue_total),
        json::member("revenue_ytd", &P::revenue_ytd), json::member("unpaid_amount", &P::unpaid_amount),
        json::member("unpaid_count", &P::unpaid_count), json::member("mutuelle_total", &P::mutuelle_total),
        json::member("mutuelle_used_ytd", &P::mutuelle_used_ytd),
        json::member("mutuelle_remaining", &P::mutuelle_remaining),
        json::member("sessions_to_bill", &P::sessions_to_bill), json::member("per_currency", &P::per_currency));
  }
};

// `year_first` and `year_last`: the current calendar year's first and last day.
[[nodiscard]] CommandResult<PatientBillingSummary> patient_billing_summary(db::Connection& conn,
                                                                           std::int64_t patient_id,
                                                                           const std::string& year_first,
                                                                           const std::string& year_last);

// ---------------------------------------------------------------- revenue buckets and tariffs

struct RevenueBucket {
  std::string label;
  std::string currency;
  double revenue = 0;
  std::uint64_t session_count = 0;
  std::uint64_t unpaid_count = 0;
  std::optional<double> comparison_revenue;
  bool operator==(const RevenueBucket&) const = default;
  static constexpr auto describe() {
    using R = RevenueBucket;
    return json::record<R>("RevenueBucket", json::member("label", &R::label), json::member("currency", &R::currency),
                           json::member("revenue", &R::revenue), json::member("session_count", &R::session_count),
                           json::member("unpaid_count", &R::unpaid_count),
                           json::member("comparison_revenue", &R::comparison_revenue));
  }
};

inline constexpr std::string_view kGranularities[] = {"week", "month", "quarter", "semester", "year"};

[[nodiscard]] std::string bucket_label(std::string_view granularity, std::string_view bucket);

// `granularity` is one of kGranularities (checked by the caller).
[[nodiscard]] CommandResult<std::vector<RevenueBucket>> revenue_buckets(db::Connection& conn, const Period& period,
                                                                        std::string_view granularity,
                                                                        const Period& comparison);

struct TariffRevenue {
  std::optional<std::int64_t> tariff_id;  // null: sessions without a tariff
  std::string tariff_label;
  std::string currency;
  double revenue = 0;
  std::uint64_t session_count = 0;
  double percentage = 0;
  bool operator==(const TariffRevenue&) const = default;
  static constexpr auto describe() {
    using T = TariffRevenue;
    return json::record<T>("TariffRevenue", json::member("tariff_id", &T::tariff_id),
                           json::member("tariff_label", &T::tariff_label), json::member("currency", &T::currency),
                           json::member("revenue", &T::revenue), json::member("session_count", &T::session_count),
                           json::member("percentage", &T::percentage));
  }
};

[[nodiscard]] CommandResult<std::vector<TariffRevenue>> revenue_by_tariff(db::Connection& conn, const Period& period);

// ---------------------------------------------------------------- patients

struct PatientFlow {
  std::uint64_t new_patients = 0;
  std::uint64_t returning_patients = 0;
  bool operator==(const PatientFlow&) const = default;
  static constexpr auto describe() {
    using P = PatientFlow;
    return json::record<P>("PatientFlow", json::member("new_patients", &P::new_patients),
                           json::member("returning_patients", &P::returning_patients));
  }
};

[[nodiscard]] CommandResult<PatientFlow> patient_flow_stats(db::Connection& conn, const Period& period);

struct PatientEngagement {
  std::uint64_t total_patients = 0;
  std::uint64_t zero_session_patients = 0;
  std::uint64_t total_active_patients = 0;
  std::uint64_t single_session_patients = 0;
  std::uint64_t above_3_sessions = 0;
  std::uint64_t above_5_sessions = 0;
  std::uint64_t above_10_sessions = 0;
  std::uint64_t above_20_sessions = 0;
  bool operator==(const PatientEngagement&) const = default;
  static constexpr auto describe() {
    using P = PatientEngagement;
    return json::record<P>("PatientEngagement", json::member("total_patients", &P::total_patients),
                           json::member("zero_session_patients", &P::zero_session_patients),
                           json::member("total_active_patients", &P::total_active_patients),
                           json::member("single_session_patients", &P::single_session_patients),
                           json::member("above_3_sessions", &P::above_3_sessions),
                           json::member("above_5_sessions", &P::above_5_sessions),
                           json::member("above_10_sessions", &P::above_10_sessions),
                           json::member("above_20_sessions", &P::above_20_sessions));
  }
};

[[nodiscard]] CommandResult<PatientEngagement> patient_engagement(db::Connection& conn, const Period& period);

struct TherapyDurationRow {
  std::int64_t session_count = 0;
  std::optional<std::string> first_session;
  std::optional<std::string> last_session;
};

struct TherapyDurationStats {
  std::uint64_t sample_size = 0;
  double avg_days = 0;
  std::uint64_t min_days = 0;
  std::uint64_t max_days = 0;
  double median_days = 0;
  double avg_sessions = 0;
  std::uint64_t min_sessions = 0;
  std::uint64_t max_sessions = 0;
  double median_sessions = 0;
  bool operator==(const TherapyDurationStats&) const = default;
  static constexpr auto describe() {
    using T = TherapyDurationStats;
    return json::record<T>(
        "TherapyDurationStats", json::member("sample_size", &T::sample_size), json::member("avg_days", &T::avg_days),
        json::member("min_days", &T::min_days), json::member("max_days", &T::max_days),
        json::member("median_days", &T::median_days), json::member("avg_sessions", &T::avg_sessions),
        json::member("min_sessions", &T::min_sessions), json::member("max_sessions", &T::max_sessions),
        json::member("median_sessions", &T::median_sessions));
  }
};

[[nodiscard]] CommandResult<std::vector<TherapyDurationRow>> therapy_duration_rows(db::Connection& conn);
// Each bound applies alone (by the day of the last completed session).
[[nodiscard]] TherapyDurationStats summarize_therapy_durations(const std::vector<TherapyDurationRow>& rows,
                                                               const std::optional<std::string>& from,
                                                               const std::optional<std::string>& to);

// ---------------------------------------------------------------- modality, status, no-show

struct CategoryCount {
  std::string modality;
  std::uint64_t count = 0;
  double percentage = 0;
  bool operator==(const CategoryCount&) const = default;
  static constexpr auto describe() {
    using C = CategoryCount;
    return json::record<C>("CategoryCount", json::member("modality", &C::modality), json::member("count", &C::count),
                           json::member("percentage", &C::percentage));
  }
};

struct StatusGroupCount {
  std::string group;
  std::uint64_t count = 0;
  double percentage = 0;
  bool operator==(const StatusGroupCount&) const = default;
  static constexpr auto describe() {
    using S = StatusGroupCount;
    return json::record<S>("StatusGroupCount", json::member("group", &S::group), json::member("count", &S::count),
                           json::member("percentage", &S::percentage));
  }
};

[[nodiscard]] CommandResult<std::vector<CategoryCount>> session_modality_stats(db::Connection& conn,
                                                                               const std::string& from,
                                                                               const std::string& to);
[[nodiscard]] CommandResult<std::vector<StatusGroupCount>> session_status_stats(db::Connection& conn,
                                                                                const std::string& from,
                                                                                const std::string& to);

struct NoShowRate {
  std::string label;
  double rate = 0;
  std::uint64_t no_show_count = 0;
  std::uint64_t total_count = 0;
  bool operator==(const NoShowRate&) const = default;
  static constexpr auto describe() {
    using N = NoShowRate;
    return json::record<N>("NoShowRate", json::member("label", &N::label), json::member("rate", &N::rate),
                           json::member("no_show_count", &N::no_show_count),
                           json::member("total_count", &N::total_count));
  }
};

struct NoShowStats {
  NoShowRate current;
  NoShowRate previous_month;
  NoShowRate previous_year;
  std::optional<double> regional_average;  // no reference rate exists: always null
  bool operator==(const NoShowStats&) const = default;
  static constexpr auto describe() {
    using N = NoShowStats;
    return json::record<N>(
        "NoShowStats", json::member("current", &N::current), json::member("previous_month", &N::previous_month),
        json::member("previous_year", &N::previous_year), json::member("regional_average", &N::regional_average));
  }
};

[[nodiscard]] CommandResult<NoShowRate> no_show_rate_for_month(db::Connection& conn, int year, unsigned month);
// The month of `today` ("%Y-%m-%d"), the one before and the same a year earlier.
[[nodiscard]] CommandResult<NoShowStats> no_show_stats(db::Connection& conn, std::string_view today);

}  // namespace tolvarin::stats
