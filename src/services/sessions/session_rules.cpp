/*
 * Decides whether a session may be stored, and finds the amounts it takes from its tariff, as
 * separate steps that each stop at the first refusal or failure. The status and paid checks work
 * from their arguments, the status check also reading the clock; the others query through the
 * caller's connection and write nothing. Database errors go through sql_error or lift, so a failed
 * query is not mistaken for a broken rule. A database answer holds for a later write only when
 * both run in one transaction of the caller.
 */
#include "services/sessions/session_rules.h"

#include <string>

#include "database/query_indexes.h"
#include "services/sessions/db_support.h"
#include "services/sessions/payment_methods.h"
#include "services/sessions/session_time.h"
#include "services/validation/validators.h"
#include "util/clock.h"
#include "util/int_math.h"

namespace tolvarin::sessions {
namespace {

using detail::sql_error;

// Both starts are read as SQL date-times ("T" as a blank, "h" as a colon) and
// compared in whole seconds on the wall clock; each end adds its own
// duration. A stored start that does not read as a date-time never overlaps.
constexpr std::string_view kOverlapTest =
    "status NOT IN ('cancelled', 'no_show') "
    "AND (?1 IS NULL OR id != ?1) "
    "AND strftime('%s', replace(replace(date_start, 'T', ' '), 'h', ':')) "
    "< strftime('%s', replace(replace(?2, 'T', ' '), 'h', ':'), ?3 || ' minutes') "
    "AND strftime('%s', replace(replace(date_start, 'T', ' '), 'h', ':'), duration_min || ' minutes') "
    "> strftime('%s', replace(replace(?2, 'T', ' '), 'h', ':'))";

// The test above, run on the only sessions that can pass it: those stored
// in the "%Y-%m-%dT%Hh%M" form, which sorts as time does, and no longer than
// the regular maximum start in a bounded range of the start index (from that
// maximum before the new start to the new end); every other session is in
// the irregular-span index and is tested as it is. Same answer as testing
// every session, without reading them all.
const std::string& overlap_sql() {
  // The text is assembled on the first call and kept, so the returned reference stays valid.
  // INDEXED BY makes SQLite refuse the statement when the named index is missing or unusable, so a
  // change to either index has to be made together with this query. LIMIT 1 covers both halves, as
  // one conflict is enough.
  static const std::string sql =
      "SELECT id FROM session INDEXED BY " + std::string(db::kSessionListDateIndex) +
      " WHERE date_start >= strftime('%Y-%m-%dT%Hh%M', replace(replace(?2, 'T', ' '), 'h', ':'), '-" +
      std::to_string(db::kRegularSessionMaxMinutes) +
      " minutes') "
      "AND date_start < strftime('%Y-%m-%dT%Hh%M', replace(replace(?2, 'T', ' '), 'h', ':'), ?3 || ' minutes') AND " +
      std::string(kOverlapTest) + " UNION ALL SELECT id FROM session INDEXED BY " +
      std::string(db::kIrregularSessionIndex) + " WHERE " + std::string(db::kIrregularSessionSpan) + " AND " +
      std::string(kOverlapTest) + " LIMIT 1";
  return sql;
}

}  // namespace

CommandResult<void> validate_session_rules(std::string_view status, std::string_view date_start,
                                           std::int64_t duration_min) {
  auto start = session_start_epoch_ms(date_start);
  if (!start) return std::unexpected(CommandError::validation("date_start", start.error()));
  // A duration of 45 minutes adds 2,700,000 ms. Saturating holds an extreme duration at the end of
  // the integer range, where wrapping round could put the end in the past and make a future
  // session look finished.
  const std::int64_t end = util::saturating_add(*start, util::saturating_mul(duration_min, 60'000));
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(util::now().time_since_epoch()).count();
  // The end itself counts as ended: a 14h30 session of 45 minutes may be to_do until just before
  // 15h15, and not from 15h15 on. A session in progress is still treated as future.
  const bool ended = now >= end;
  if (ended && status == "to_do") {
    return std::unexpected(CommandError::validation("status", "to_do status is only allowed for future sessions"));
  }
  // Cancelled passes on both sides of the end, whereas no_show is accepted only once the session
  // has ended.
  if (!ended && status != "to_do" && status != "cancelled") {
    return std::unexpected(CommandError::validation("status", "future sessions must use to_do or cancelled status"));
  }
  return {};
}

CommandResult<void> check_paid_has_tariff(std::string_view payment_status,
                                          const std::optional<std::int64_t>& tariff_id) {
  if (payment_status == "paid" && !tariff_id) {
    return std::unexpected(CommandError::validation("tariff_id", "a tariff is required to mark a session as paid"));
  }
  return {};
}

CommandResult<void> validate_first_session_motive(db::Connection& conn, std::int64_t patient_id,
                                                  std::string_view motive, std::optional<std::int64_t> exclude) {
  // When `exclude` names the patient's only session the count is 0, so that session does not count
  // itself and escape the rule.
  auto count = exclude
                   ? conn.query_value<std::int64_t>("SELECT COUNT(*) FROM session WHERE patient_id = ?1 AND id != ?2",
                                                    {patient_id, *exclude})
                   : conn.query_value<std::int64_t>("SELECT COUNT(*) FROM session WHERE patient_id = ?1", {patient_id});
  if (!count) return std::unexpected(sql_error(count.error()));
  // The rule works one way: with a count of 1 or more any motive passes, new_patient included.
  if (*count == 0 && motive != "new_patient") {
    return std::unexpected(CommandError::validation("motive", "first session must use motive new_patient"));
  }
  return {};
}

CommandResult<void> validate_session_tariff(db::Connection& conn, const std::optional<std::int64_t>& tariff_id,
                                            std::string_view status) {
  if (!tariff_id) return {};
  struct Flags {
    std::int64_t is_active;
    std::int64_t is_cancellation;
  };
  // The result has two layers: the outer one fails on a database error, the inner optional is
  // empty when no tariff has this id, and the two give different errors below.
  auto flags = conn.query_optional("SELECT is_active, is_cancellation FROM tariff WHERE id = ?1", {*tariff_id},
                                   [](const db::Row& r) -> db::SqlResult<Flags> {
                                     auto a = r.int64("is_active");
                                     if (!a) return std::unexpected(a.error());
                                     auto c = r.int64("is_cancellation");
                                     if (!c) return std::unexpected(c.error());
                                     return Flags{*a, *c};
                                   });
  if (!flags) return std::unexpected(sql_error(flags.error()));
  if (!*flags) return std::unexpected(CommandError::not_found("tariff", *tariff_id));
  if ((*flags)->is_active == 0) return std::unexpected(CommandError::validation("tariff_id", "tariff must be active"));
  const bool cancelled = status == "cancelled" || status == "no_show";
  const bool cancellation_tariff = (*flags)->is_cancellation != 0;
  if (cancelled && !cancellation_tariff) {
    return std::unexpected(
        CommandError::validation("tariff_id", "cancelled/no_show sessions require a cancellation tariff"));
  }
  if (!cancelled && cancellation_tariff) {
    return std::unexpected(
        CommandError::validation("tariff_id", "non-cancelled sessions cannot use a cancellation tariff"));
  }
  return {};
}

CommandResult<void> check_session_overlap(db::Connection& conn, std::string_view date_start, std::int64_t duration_min,
                                          std::optional<std::int64_t> exclude) {
  // The query reads a NULL ?1 as no exclusion. For a new session at 14h30 lasting 60 minutes, a
  // stored one at 14h00 lasting 45 conflicts (14h00 is before 15h30, and 14h45 after 14h30), while
  // one at 13h30 lasting 60 passes because its end, 14h30, is not after the new start.
  auto found = conn.query_optional(overlap_sql(), {exclude, date_start, duration_min},
                                   [](const db::Row& r) { return r.int64("id"); });
  if (!found) return std::unexpected(sql_error(found.error()));
  if (*found) return std::unexpected(CommandError::validation("date_start", "sessions.form.validation.overlap"));
  return {};
}

CommandResult<std::optional<std::string>> validate_payment_method(db::Connection& conn,
                                                                  const std::optional<std::string>& payment_method) {
  // Normalising comes first so that a blank text means no method rather than an unknown one. The
  // normalised text is what gets returned, so that is the value to store.
  const std::optional<std::string> method = validation::normalize_optional_text(payment_method);
  if (!method) return std::optional<std::string>();
  auto methods = read_payment_methods(conn);
  if (!methods) return std::unexpected(std::move(methods.error()));
  if (!contains_payment_method(*methods, *method)) {
    return std::unexpected(CommandError(CommandError::Kind::ValidationError, "unknown payment method"));
  }
  return method;
}

CommandResult<SessionAmounts> resolve_session_amounts(db::Connection& conn,
                                                      const std::optional<std::int64_t>& tariff_id) {
  if (!tariff_id) return SessionAmounts{};
  struct Price {
    std::int64_t amount_minor;
    std::string currency;
  };
  // Neither the active flag nor the kind of tariff is looked at here; validate_session_tariff
  // covers those and has to be called separately.
  auto price = conn.query_row("SELECT amount_minor, currency FROM tariff WHERE id = ?1", {*tariff_id},
                              [](const db::Row& r) -> db::SqlResult<Price> {
                                auto a = r.int64("amount_minor");
                                if (!a) return std::unexpected(a.error());
                                auto c = r.text("currency");
                                if (!c) return std::unexpected(c.error());
                                return Price{*a, std::move(*c)};
                              });
  if (!price) return std::unexpected(sql_error(price.error()));
  // The currency is settled before the amount because both the upper bound and the number of
  // decimals depend on it.
  auto currency = validation::parse_currency_code(price->currency);
  if (!currency) return std::unexpected(CommandError::validation("currency", "unknown currency code"));
  if (auto bound = validation::validate_amount_upper_bound("tariff_amount", price->amount_minor, *currency); !bound) {
    return std::unexpected(validation::from_input_rule_error(bound.error()));
  }
  SessionAmounts out;
  out.tariff_amount_minor = price->amount_minor;
  // The minor amount stays the exact figure and this one is derived from it: 4550 gives 45.5 in a
  // currency with two decimals and 4550.0 in one without.
  out.tariff_amount =
      static_cast<double>(price->amount_minor) / (validation::currency_decimals(*currency) == 2 ? 100.0 : 1.0);
  out.currency = std::move(price->currency);
  return out;
}

CommandResult<StartAndDuration> read_session_start_duration(db::Connection& conn, std::int64_t id) {
  return detail::lift(conn.query_row("SELECT date_start, duration_min FROM session WHERE id = ?1", {id},
                                     [](const db::Row& r) -> db::SqlResult<StartAndDuration> {
                                       auto d = r.text("date_start");
                                       if (!d) return std::unexpected(d.error());
                                       auto m = r.int64("duration_min");
                                       if (!m) return std::unexpected(m.error());
                                       return StartAndDuration{std::move(*d), *m};
                                     }));
}

}  // namespace tolvarin::sessions
