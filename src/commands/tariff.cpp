/*
 * Answers the tariff and payment-method commands by turning their arguments into calls of the
 * tariffs services and closing each call as its course asks. Creating and updating share
 * save_tariff, which puts the guard before the rules and the rules before the write, then returns
 * the write's outcome for the caller to log. Payment methods take another order: the list is
 * judged first, then stored. The plain reads and the delete go through read_command and
 * write_command.
 */
#include "commands/tariff.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "commands/recipe.h"
#include "services/tariffs/payment_methods.h"
#include "services/tariffs/tariff.h"
#include "services/tariffs/tariff_register.h"
#include "util/time_format.h"

namespace tolvarin::commands {
namespace {

using tariffs::TariffRow;

// The writes announce what they were given and log a failure only once the
// work has begun: the guard's and the rules' refusals are answered without a
// "failed" event.
constexpr Course kTariffWrites{"tariff", log::Level::Info, true, true, true};
// The reads and the payment methods log nothing of their own course.
constexpr Course kTariffReads{"tariff", log::Level::Debug, false};

// create_tariff and update_tariff after their "started" event: the guard,
// the three rules, then the write. "create_tariff succeeded" is logged by the
// write itself, as soon as the row exists; "update_tariff succeeded" here.
template <class Write>
CommandResult<TariffRow> save_tariff(Call& call, const tariffs::TariffFields& input, Write write) {
  // Asked for here so that a locked database is reported before any broken rule. Refusals end
  // through finish, while the write's outcome goes back unfinished, because create and update
  // close it differently.
  if (auto db = call.database(); !db) return call.finish<TariffRow>(std::unexpected(std::move(db.error())));
  auto tariff = tariffs::normalize_tariff_input(input);
  if (!tariff) return call.finish<TariffRow>(std::unexpected(std::move(tariff.error())));
  // Taken once before the write, so whatever the service stamps during this save carries the same
  // time.
  const std::string now = util::now_text();
  return call.write([&](db::Connection& conn) { return write(conn, *tariff, now, call.request_id()); });
}

CommandResult<TariffRow> create_tariff(app::CommandContext& c, tariffs::CreateTariffInput input) {
  Call call(c, kTariffWrites, {},
            {{"label", input.label},
             {"amount", input.amount},
             {"is_active", input.is_active},
             {"is_cancellation", input.is_cancellation},
             {"is_default", input.is_default}});
  auto r = save_tariff(call, input,
                        [](db::Connection& conn, const tariffs::NormalizedTariff& t, const std::string& now,
                           const std::string& rid) { return tariffs::create_tariff(conn, t, now, rid); });
  // finish is not used on the outcome: it would add a second "succeeded" event beside the one the
  // write has logged. Only a failure is left to report.
  if (!r) call.failed(r.error());
  return r;
}

CommandResult<TariffRow> update_tariff(app::CommandContext& c, tariffs::UpdateTariffInput input) {
  // save_tariff takes the input as plain TariffFields, so the id travels to the write inside the
  // closure.
  const std::int64_t id = input.id;
  Call call(c, kTariffWrites, {{"tariff_id", id}},
            {{"label", input.label},
             {"amount", input.amount},
             {"is_active", input.is_active},
             {"is_cancellation", input.is_cancellation},
             {"is_default", input.is_default}});
  return call.finish(
      save_tariff(call, input,
                   [id](db::Connection& conn, const tariffs::NormalizedTariff& t, const std::string& now,
                        const std::string& rid) { return tariffs::update_tariff(conn, id, t, now, rid); }));
}

CommandResult<std::int64_t> apply_tariff_amount_to_sessions(app::CommandContext& c, std::int64_t tariff_id,
                                                            double amount) {
  Call call(c, kTariffWrites, {{"tariff_id", tariff_id}}, {{"amount", amount}});
  // The second argument of finish turns the returned count into a log field, so 3 changed sessions
  // give sessions_updated 3; the command itself still answers the bare number.
  return call.finish(call.write([&](db::Connection& conn) {
    return tariffs::apply_tariff_amount_to_sessions(conn, tariff_id, amount, util::now_text());
  }),
                     [](std::int64_t n) -> Fields {
                       return {{"sessions_updated", n}};
                     });
}

CommandResult<std::vector<std::string>> set_payment_methods(app::CommandContext& c,
                                                            std::vector<std::string> methods) {
  Call call(c, kTariffReads);
  // The list is judged before the guard: a refused list is refused even
  // while the database is locked.
  auto normalized = tariffs::normalize_payment_methods(methods);
  if (!normalized) return std::unexpected(tariffs::payment_methods_refusal_error(normalized.error()));
  // The text is built before the write starts and is owned by the closure.
  auto stored = call.write([text = tariffs::payment_methods_json(*normalized)](db::Connection& conn) {
    return tariffs::store_payment_methods(conn, text);
  });
  if (!stored) return std::unexpected(std::move(stored.error()));
  // Answers the normalized list, the one that was stored, which may differ from the list the
  // caller sent.
  return std::move(*normalized);
}

}  // namespace

// Keys pair with the handler's parameters by position, so "tariffId" has to stay before "amount"
// in the list for apply_tariff_amount_to_sessions.
void register_tariff_commands(app::CommandTable& table) {
  table.task("list_tariffs", [](app::CommandContext& c) {
    return read_command(c, kTariffReads, {}, [](db::Connection& conn) { return tariffs::list_tariffs(conn); });
  });
  table.task("list_tariff_price_history", {"tariffId"}, [](app::CommandContext& c, std::int64_t tariff_id) {
    return read_command(c, kTariffReads, {},
                        [&](db::Connection& conn) { return tariffs::list_tariff_price_history(conn, tariff_id); });
  });
  table.task("create_tariff", {"input"}, create_tariff);
  table.task("update_tariff", {"input"}, update_tariff);
  // Uses the course of the writes and names the tariff's id for the log, unlike the reads around
  // it, which pass no fields.
  table.task("delete_tariff", {"id"}, [](app::CommandContext& c, std::int64_t id) {
    return write_command(c, kTariffWrites, {{"tariff_id", id}},
                         [&](db::Connection& conn) { return tariffs::delete_tariff(conn, id); });
  });
  table.task("count_unpaid_unbilled_sessions", {"tariffId"}, [](app::CommandContext& c, std::int64_t tariff_id) {
    return read_command(c, kTariffReads, {},
                        [&](db::Connection& conn) { return tariffs::count_unpaid_unbilled_sessions(conn, tariff_id); });
  });
  table.task("apply_tariff_amount_to_sessions", {"tariffId", "amount"}, apply_tariff_amount_to_sessions);
  table.task("get_payment_methods", [](app::CommandContext& c) {
    return read_command(c, kTariffReads, {}, [](db::Connection& conn) { return tariffs::read_payment_methods(conn); });
  });
  table.task("set_payment_methods", {"methods"}, set_payment_methods);
}

}  // namespace tolvarin::commands
