#pragma once
// The tariff writes, lists and the re-pricing of a tariff's open sessions.
// Each function runs on one connection its caller holds, on the caller's
// thread (commands call them inside their blocking closure).
//
// Errors: database failures are Database with the library's text (a missing
// row on a final read-back gives NotFound "Resource not found"); the business
// refusals are named per function. Every write either commits whole or
// leaves the database as it was.
#include <cstdint>
#include <string_view>
#include <vector>

#include "database/sqlite.h"
#include "services/tariffs/tariff.h"
#include "util/command_error.h"

namespace tolvarin::tariffs {

// Inserts a tariff and its first price-history row in one transaction:
// `legacy_id` "tariff-<now>", `created_at` and the history's `changed_at`
// both `now`. A tariff with the same label, amount and currency refuses with
// "[label_amount] a tariff with the same label and amount already exists";
// a default tariff first clears the default of its own category. Logs
// "create_tariff: clearing previous default tariff" and "create_tariff
// succeeded" (with `tariff_id`) under the target "tariff", each with
// `request_id`. Returns the stored row (`is_used` false).
[[nodiscard]] CommandResult<TariffRow> create_tariff(db::Connection& conn, const NormalizedTariff& tariff,
                                                     std::string_view now, std::string_view request_id);

// Changes the tariff `id`. Unknown id: NotFound "tariff not found: <id>".
// Duplicate label, amount and currency among the other tariffs: the
// "[label_amount]" refusal. For a tariff in use, a label that differs byte for
// byte refuses with "[label] cannot modify the label of a tariff that has
// already been used in a session" and (not for the seeded cancellation
// tariff) a changed category with "[is_cancellation] cannot change the
// cancellation status of a tariff that has already been used in a session".
// The seeded cancellation tariff keeps amount 0, active and cancellation
// whatever the input says and gains no history row; any other tariff gains a
// history row (`changed_at` `now`) when its major amount moves by more than
// 1e-10. A default tariff first clears the default of its (new) category,
// logging "update_tariff: clearing previous default tariff". Returns the row
// as stored.
[[nodiscard]] CommandResult<TariffRow> update_tariff(db::Connection& conn, std::int64_t id,
                                                     const NormalizedTariff& tariff, std::string_view now,
                                                     std::string_view request_id);

// Removes an unused tariff and its price history in one transaction.
// Unknown id: NotFound "tariff not found: <id>"; the seeded cancellation
// tariff: "[id] cannot delete default cancellation tariff"; a tariff held by
// any session: "[id] cannot delete a tariff that has already been used in a
// session". Patients whose default tariff it was are left without one (the
// schema's ON DELETE SET NULL).
[[nodiscard]] CommandResult<void> delete_tariff(db::Connection& conn, std::int64_t id);

// Every tariff: the seeded cancellation tariff first, then the other
// cancellation tariffs, then the ordinary ones; within a group by label with
// ASCII letters folded, then the latest `created_at` first. One unreadable
// row fails the whole list.
[[nodiscard]] CommandResult<std::vector<TariffRow>> list_tariffs(db::Connection& conn);

// The tariff's recorded amounts, newest `changed_at` first, ties by the
// highest id. An unknown tariff has none.
[[nodiscard]] CommandResult<std::vector<TariffPriceHistoryEntry>> list_tariff_price_history(db::Connection& conn,
                                                                                          std::int64_t tariff_id);

// The tariff's sessions that are still open for re-pricing: not cancelled
// (a NULL status does not count as open), unpaid or without a payment
// status, pending or without a billing status. The tariff itself is not
// looked up: an unknown id counts 0.
[[nodiscard]] CommandResult<std::int64_t> count_unpaid_unbilled_sessions(db::Connection& conn,
                                                                         std::int64_t tariff_id);

// Gives the sessions that count_unpaid_unbilled_sessions counts the amount
// `amount` (major units) in the tariff's currency: `tariff_amount`,
// `tariff_amount_minor` and `currency` as the tariff would price a new
// session, `updated_at` = `now`. The amount passes the tariffs' amount rule
// in the tariff's currency first (a negative, non-finite or out-of-range
// amount is refused and nothing changes). An unknown tariff changes nothing
// and answers 0. Returns the number of sessions changed.
[[nodiscard]] CommandResult<std::int64_t> apply_tariff_amount_to_sessions(db::Connection& conn,
                                                                          std::int64_t tariff_id, double amount,
                                                                          std::string_view now);

}  // namespace tolvarin::tariffs
