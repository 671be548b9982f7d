#pragma once
// The tariff and payment-method commands: list_tariffs,
// list_tariff_price_history, create_tariff, update_tariff, delete_tariff,
// count_unpaid_unbilled_sessions, apply_tariff_amount_to_sessions,
// get_payment_methods and set_payment_methods. Thin glue around
// services/tariffs: argument keys, the unlocked-database guard, the blocking
// closure and, for the writing tariff commands, the " started" /
// " succeeded" / " failed" events under the target "tariff".
#include "commands/command_table.h"

namespace tolvarin::commands {

void register_tariff_commands(app::CommandTable& table);

}  // namespace tolvarin::commands
