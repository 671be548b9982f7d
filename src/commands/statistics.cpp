/*
 * Answers the statistics commands by running one read per call, after the guard and the argument
 * checks have passed. Handlers with arguments keep the parsed values in locals: the checks fill
 * them and the read closure uses them, so the checks have to run first. stats_command fixes that
 * order, and period_command and required_period_command build the handlers that take just two
 * days. Day parsing and the queries belong to the stats services; the choice of checks and the
 * order of refusals are decided here.
 */
#include "commands/statistics.h"

#include <optional>
#include <string>
#include <utility>

#include "commands/recipe.h"
#include "runtime/app_state.h"
#include "services/statistics/statistics.h"
#include "services/validation/validators.h"

namespace tolvarin::commands {
namespace {

using OptionalDay = std::optional<std::string>;

// Refusals before the work (the guard, the day arguments) are answered
// without a "failed" event.
constexpr Course kStats{"stats", log::Level::Debug, true, true};
// The dashboard reports a locked database as failed too.
constexpr Course kDashboard{"stats", log::Level::Debug, true, false};

// The course of every statistics command: the guard, then `checks` (which
// read the arguments into the caller's variables), then `body` on one pooled
// connection.
template <class Checks, class Body>
CommandResult<detail::ClosureValue<Body>> stats_command(app::CommandContext& c, Course course, Checks&& checks,
                                                        Body&& body) {
  using T = detail::ClosureValue<Body>;
  // Built before the guard, so that a refusal below still passes through finish. T is spelled out
  // for the refusals because an unexpected value carries no result type to deduce.
  Call call(c, course);
  if (auto db = call.database(); !db) return call.finish<T>(std::unexpected(std::move(db.error())));
  // Runs after the guard, so a locked database is reported even when the days are wrong too. On
  // failure the body is not run and the caller's variables keep their defaults.
  if (CommandResult<void> ok = checks(); !ok) return call.finish<T>(std::unexpected(std::move(ok.error())));
  // The body holds references to locals of the handler, so the read has to be over before this
  // returns; a deferred body would use dead variables.
  return call.finish(call.read(std::forward<Body>(body)));
}

auto no_checks = []() -> CommandResult<void> { return {}; };

// Reads the two days of a period; `ordered` adds the order check.
CommandResult<stats::Period> read_period(const OptionalDay& from, const OptionalDay& to, bool ordered) {
  // The start is parsed first, so when both days are bad the refusal is the one for date_from.
  auto f = stats::parse_optional_stats_date(from, "date_from");
  if (!f) return std::unexpected(std::move(f.error()));
  auto t = stats::parse_optional_stats_date(to, "date_to");
  if (!t) return std::unexpected(std::move(t.error()));
  if (ordered) {
    if (auto ok = stats::check_range_order(*f, *t); !ok) return std::unexpected(std::move(ok.error()));
  }
  return stats::Period{std::move(*f), std::move(*t)};
}

// Works like an unordered read_period, but hands the parser the comparison names. The two days are
// not compared, so a reversed comparison period goes on to the service.
CommandResult<stats::Period> read_comparison(const OptionalDay& from, const OptionalDay& to) {
  auto f = stats::parse_optional_stats_date(from, "comparison_from");
  if (!f) return std::unexpected(std::move(f.error()));
  auto t = stats::parse_optional_stats_date(to, "comparison_to");
  if (!t) return std::unexpected(std::move(t.error()));
  return stats::Period{std::move(*f), std::move(*t)};
}

// Commands whose only arguments are an optional period.
template <class Service>
auto period_command(bool ordered, Service service) {
  // Captured by value because the closure outlives this function. The period is a local of the
  // closure, so calls running side by side do not share it.
  return [ordered, service](app::CommandContext& c, OptionalDay date_from, OptionalDay date_to) {
    stats::Period period;
    return stats_command(
        c, kStats,
        [&]() -> CommandResult<void> {
          auto p = read_period(date_from, date_to, ordered);
          if (!p) return std::unexpected(std::move(p.error()));
          period = std::move(*p);
          return {};
        },
        [&](db::Connection& conn) { return service(conn, period); });
  };
}

// Modality and status: two required days, no order check.
template <class Service>
auto required_period_command(Service service) {
  // Plain strings instead of optionals, since both days have to be given. The body gets the parsed
  // texts, not the raw arguments.
  return [service](app::CommandContext& c, std::string date_from, std::string date_to) {
    std::string from, to;
    return stats_command(
        c, kStats,
        [&]() -> CommandResult<void> {
          auto f = stats::parse_stats_date(date_from, "date_from");
          if (!f) return std::unexpected(std::move(f.error()));
          auto t = stats::parse_stats_date(date_to, "date_to");
          if (!t) return std::unexpected(std::move(t.error()));
          from = std::move(*f);
          to = std::move(*t);
          return {};
        },
        [&](db::Connection& conn) { return service(conn, from, to); });
  };
}

}  // namespace

// Keys are matched to the handler's parameters by position, since C++ parameter names do not exist
// at run time. Neighbours often share a type: swapping dateTo and comparisonFrom would still
// compile and silently mix the two periods.
void register_statistics_commands(app::CommandTable& table) {
  table.task("get_dashboard_stats", [](app::CommandContext& c) {
    return stats_command(c, kDashboard, no_checks, [&c](db::Connection& conn) {
      // The notes search's readiness, as it stands at the call.
      const bool indexing_ready = !c.state.search_index.empty();
      const bool embeddings_ready = c.state.vector_index.chunk_count() > 0;
      // Read once for both the week and the day, so a call running over midnight cannot pair one
      // day's week with the next day's date.
      const std::string today = stats::local_today();
      return stats::dashboard_stats(conn, stats::week_of(today), today, indexing_ready, embeddings_ready);
    });
  });
  table.task("get_latest_activity_date", [](app::CommandContext& c) {
    return stats_command(c, kStats, no_checks, [](db::Connection& conn) { return stats::latest_activity_date(conn); });
  });
  table.task("get_financial_summary", {"dateFrom", "dateTo", "comparisonFrom", "comparisonTo"},
             [](app::CommandContext& c, OptionalDay date_from, OptionalDay date_to, OptionalDay comparison_from,
                OptionalDay comparison_to) {
               stats::Period period, comparison;
               return stats_command(
                   c, kStats,
                   [&]() -> CommandResult<void> {
                     // Refusals come in a fixed order: the main period with its order check, then
                     // the comparison. The outer variables are set only when both have passed.
                     auto p = read_period(date_from, date_to, true);
                     if (!p) return std::unexpected(std::move(p.error()));
                     auto k = read_comparison(comparison_from, comparison_to);
                     if (!k) return std::unexpected(std::move(k.error()));
                     period = std::move(*p);
                     comparison = std::move(*k);
                     return {};
                   },
                   [&](db::Connection& conn) { return stats::financial_summary(conn, period, comparison); });
             });
  table.task("get_revenue_buckets", {"dateFrom", "dateTo", "granularity", "comparisonFrom", "comparisonTo"},
             [](app::CommandContext& c, OptionalDay date_from, OptionalDay date_to, std::string granularity,
                OptionalDay comparison_from, OptionalDay comparison_to) {
               stats::Period period, comparison;
               std::string checked_granularity;
               return stats_command(
                   c, kStats,
                   [&]() -> CommandResult<void> {
                     auto p = read_period(date_from, date_to, true);
                     if (!p) return std::unexpected(std::move(p.error()));
                     // Stands between the two periods, so a bad granularity is reported before a
                     // bad comparison day, but after a bad main period.
                     auto g = validation::validate_one_of(granularity, stats::kGranularities, "granularity");
                     if (!g) return std::unexpected(std::move(g.error()));
                     auto k = read_comparison(comparison_from, comparison_to);
                     if (!k) return std::unexpected(std::move(k.error()));
                     period = std::move(*p);
                     checked_granularity = std::move(*g);
                     comparison = std::move(*k);
                     return {};
                   },
                   [&](db::Connection& conn) {
                     return stats::revenue_buckets(conn, period, checked_granularity, comparison);
                   });
             });
  // With true, the days go through check_range_order before the query; the commands registered
  // with false pass them on without comparing them.
  table.task("get_revenue_by_tariff", {"dateFrom", "dateTo"},
             period_command(
                 true, [](db::Connection& conn, const stats::Period& p) { return stats::revenue_by_tariff(conn, p); }));
  table.task("get_patient_flow", {"dateFrom", "dateTo"},
             period_command(true, [](db::Connection& conn, const stats::Period& p) {
               return stats::patient_flow_stats(conn, p);
             }));
  table.task("get_patient_engagement", {"dateFrom", "dateTo"},
             period_command(false, [](db::Connection& conn, const stats::Period& p) {
               return stats::patient_engagement(conn, p);
             }));
  // The range is applied in memory, each bound alone.
  table.task("get_therapy_duration_stats", {"dateFrom", "dateTo"},
             period_command(
                 false, [](db::Connection& conn, const stats::Period& p) -> CommandResult<stats::TherapyDurationStats> {
                   auto rows = stats::therapy_duration_rows(conn);
                   if (!rows) return std::unexpected(std::move(rows.error()));
                   return stats::summarize_therapy_durations(*rows, p.from, p.to);
                 }));
  table.task("get_session_modality_stats", {"dateFrom", "dateTo"},
             required_period_command([](db::Connection& conn, const std::string& from, const std::string& to) {
               return stats::session_modality_stats(conn, from, to);
             }));
  table.task("get_session_status_stats", {"dateFrom", "dateTo"},
             required_period_command([](db::Connection& conn, const std::string& from, const std::string& to) {
               return stats::session_status_stats(conn, from, to);
             }));
  // The day is taken inside the read, after the guard, so it is the local date of this call and
  // not of the registration.
  table.task("get_no_show_stats", [](app::CommandContext& c) {
    return stats_command(c, kStats, no_checks,
                         [](db::Connection& conn) { return stats::no_show_stats(conn, stats::local_today()); });
  });
}

}  // namespace tolvarin::commands
