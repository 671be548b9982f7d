#include "commands/tariff.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app/session.h"
#include "commands/blocking.h"
#include "database/command_errors.h"
#include "database/pool.h"
#include "services/tariffs/payment_methods.h"
#include "services/tariffs/tariff.h"
#include "services/tariffs/tariff_register.h"
#include "util/blocking_pool.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/random.h"
#include "util/time_format.h"

namespace tolvarin::commands {
namespace {

constexpr std::string_view kTarget = "tariff";

using tariffs::TariffRow;

std::string now_text() { return util::format_rfc3339_utc_offset(util::now()); }

std::string event(std::string_view command, std::string_view suffix) {
  return std::string(command) + std::string(suffix);
}

// Runs `body` on one pooled connection of `db` (on the blocking pool, by the
// caller).
template <class F>
auto on_connection(const db::DatabaseHandle& db, F&& body) -> decltype(body(std::declval<db::Connection&>())) {
  auto conn = db::pooled_connection(db);
  if (!conn) return std::unexpected(db::command_error(conn.error()));
  return body(conn->get());
}

// A read-only command's course: the guard, then `body` on one pooled
// connection on the blocking pool. Nothing is logged.
template <class F>
auto read_command(app::CommandContext& c, F body) -> decltype(body(std::declval<db::Connection&>())) {
  auto db = app::require_unlocked_database(c.state);
  if (!db) return std::unexpected(std::move(db.error()));
  return run_blocking_command(c.command, [db = std::move(*db), &body] { return on_connection(db, body); });
}

// create_tariff and update_tariff after their "started" event: the guard,
// the three rules, then `write` on the blocking pool. A failed blocking task
// logs "<command> join error", an error of the closure "<command> failed";
// the guard's and the rules' refusals are answered without an event of
// their own.
template <class Write>
CommandResult<TariffRow> write_tariff(app::CommandContext& c, const std::string& request_id,
                                      const tariffs::TariffFields& input, Write write) {
  auto db = app::require_unlocked_database(c.state);
  if (!db) return std::unexpected(std::move(db.error()));
  auto tariff = tariffs::normalize_tariff_input(input);
  if (!tariff) return std::unexpected(std::move(tariff.error()));
  auto joined = util::run_blocking([db = std::move(*db), tariff = std::move(*tariff), now = now_text(), &request_id,
                                    &write]() -> CommandResult<TariffRow> {
    return on_connection(db, [&](db::Connection& conn) { return write(conn, tariff, now, request_id); });
  });
  if (!joined) {
    log::error(kTarget, event(c.command, " join error"),
               {{"request_id", request_id}, {"error", log::display(joined.error().message)}});
    return std::unexpected(CommandError::internal(c.command, joined.error()));
  }
  if (!*joined) {
    log::error(kTarget, event(c.command, " failed"),
               {{"request_id", request_id}, {"error", log::display(joined->error().display())}});
  }
  return std::move(*joined);
}

CommandResult<TariffRow> create_tariff(app::CommandContext& c, tariffs::CreateTariffInput input) {
  const std::string request_id = util::uuid_v4();
  log::info(kTarget, "create_tariff started",
            {{"request_id", request_id},
             {"label", input.label},
             {"amount", input.amount},
             {"is_active", input.is_active},
             {"is_cancellation", input.is_cancellation},
             {"is_default", input.is_default}});
  return write_tariff(c, request_id, input,
                      [](db::Connection& conn, const tariffs::NormalizedTariff& t, const std::string& now,
                         const std::string& rid) { return tariffs::create_tariff(conn, t, now, rid); });
}

CommandResult<TariffRow> update_tariff(app::CommandContext& c, tariffs::UpdateTariffInput input) {
  const std::string request_id = util::uuid_v4();
  const std::int64_t id = input.id;
  log::info(kTarget, "update_tariff started",
            {{"request_id", request_id},
             {"tariff_id", id},
             {"label", input.label},
             {"amount", input.amount},
             {"is_active", input.is_active},
             {"is_cancellation", input.is_cancellation},
             {"is_default", input.is_default}});
  auto r = write_tariff(c, request_id, input,
                        [id](db::Connection& conn, const tariffs::NormalizedTariff& t, const std::string& now,
                             const std::string& rid) { return tariffs::update_tariff(conn, id, t, now, rid); });
  if (r) log::info(kTarget, "update_tariff succeeded", {{"request_id", request_id}, {"tariff_id", id}});
  return r;
}

CommandResult<void> delete_tariff(app::CommandContext& c, std::int64_t id) {
  const std::string request_id = util::uuid_v4();
  log::info(kTarget, "delete_tariff started", {{"request_id", request_id}, {"tariff_id", id}});
  auto db = app::require_unlocked_database(c.state);
  if (!db) return std::unexpected(std::move(db.error()));
  auto joined = util::run_blocking([db = std::move(*db), id] {
    return on_connection(db, [id](db::Connection& conn) { return tariffs::delete_tariff(conn, id); });
  });
  if (!joined) return std::unexpected(CommandError::internal(c.command, joined.error()));
  if (!*joined) {
    log::error(kTarget, "delete_tariff failed",
               {{"request_id", request_id}, {"tariff_id", id}, {"error", log::display(joined->error().display())}});
    return std::move(*joined);
  }
  log::info(kTarget, "delete_tariff succeeded", {{"request_id", request_id}, {"tariff_id", id}});
  return {};
}

CommandResult<std::int64_t> apply_tariff_amount_to_sessions(app::CommandContext& c, std::int64_t tariff_id,
                                                            double amount) {
  const std::string request_id = util::uuid_v4();
  log::info(kTarget, "apply_tariff_amount_to_sessions started",
            {{"request_id", request_id}, {"tariff_id", tariff_id}, {"amount", amount}});
  auto db = app::require_unlocked_database(c.state);
  if (!db) return std::unexpected(std::move(db.error()));
  auto joined = util::run_blocking([db = std::move(*db), tariff_id, amount, now = now_text()] {
    return on_connection(db, [&](db::Connection& conn) {
      return tariffs::apply_tariff_amount_to_sessions(conn, tariff_id, amount, now);
    });
  });
  if (!joined) return std::unexpected(CommandError::internal(c.command, joined.error()));
  if (!*joined) {
    log::error(kTarget, "apply_tariff_amount_to_sessions failed",
               {{"request_id", request_id},
                {"tariff_id", tariff_id},
                {"error", log::display(joined->error().display())}});
    return std::move(*joined);
  }
  log::info(kTarget, "apply_tariff_amount_to_sessions succeeded",
            {{"request_id", request_id}, {"tariff_id", tariff_id}, {"sessions_updated", **joined}});
  return std::move(*joined);
}

// The payment-method commands report a failed blocking task as Internal
// "<command>: <cause>", built directly (no brackets, no event).
template <class F>
auto run_payment_methods_task(std::string_view command, F&& f) -> std::invoke_result_t<F> {
  auto joined = util::run_blocking(std::forward<F>(f));
  if (!joined) {
    return std::unexpected(
        CommandError(CommandError::Kind::Internal, std::string(command) + ": " + joined.error().message));
  }
  return std::move(*joined);
}

CommandResult<std::vector<std::string>> get_payment_methods(app::CommandContext& c) {
  auto db = app::require_unlocked_database(c.state);
  if (!db) return std::unexpected(std::move(db.error()));
  return run_payment_methods_task(c.command, [db = std::move(*db)] {
    return on_connection(db, [](db::Connection& conn) { return tariffs::read_payment_methods(conn); });
  });
}

CommandResult<std::vector<std::string>> set_payment_methods(app::CommandContext& c,
                                                            std::vector<std::string> methods) {
  // The list is judged before the guard: a refused list is refused even
  // while the database is locked.
  auto normalized = tariffs::normalize_payment_methods(methods);
  if (!normalized) return std::unexpected(tariffs::payment_methods_refusal_error(normalized.error()));
  auto db = app::require_unlocked_database(c.state);
  if (!db) return std::unexpected(std::move(db.error()));
  auto stored = run_payment_methods_task(
      c.command, [db = std::move(*db), text = tariffs::payment_methods_json(*normalized)] {
        return on_connection(db, [&](db::Connection& conn) { return tariffs::store_payment_methods(conn, text); });
      });
  if (!stored) return std::unexpected(std::move(stored.error()));
  return std::move(*normalized);
}

}  // namespace

void register_tariff_commands(app::CommandTable& table) {
  table.task("list_tariffs", [](app::CommandContext& c) {
    return read_command(c, [](db::Connection& conn) { return tariffs::list_tariffs(conn); });
  });
  table.task("list_tariff_price_history", {"tariffId"}, [](app::CommandContext& c, std::int64_t tariff_id) {
    return read_command(
        c, [tariff_id](db::Connection& conn) { return tariffs::list_tariff_price_history(conn, tariff_id); });
  });
  table.task("create_tariff", {"input"}, create_tariff);
  table.task("update_tariff", {"input"}, update_tariff);
  table.task("delete_tariff", {"id"}, delete_tariff);
  table.task("count_unpaid_unbilled_sessions", {"tariffId"}, [](app::CommandContext& c, std::int64_t tariff_id) {
    return read_command(
        c, [tariff_id](db::Connection& conn) { return tariffs::count_unpaid_unbilled_sessions(conn, tariff_id); });
  });
  table.task("apply_tariff_amount_to_sessions", {"tariffId", "amount"}, apply_tariff_amount_to_sessions);
  table.task("get_payment_methods", get_payment_methods);
  table.task("set_payment_methods", {"methods"}, set_payment_methods);
}

}  // namespace tolvarin::commands
