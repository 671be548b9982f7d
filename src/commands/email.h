#pragma once
// The e-mail commands: the SMTP connection test, the direct invoice e-mail,
// send plans and previews, the invoice e-mail jobs and their queries, and
// the free e-mail to a patient.
#include <chrono>
#include <functional>

#include "commands/command_table.h"

namespace tolvarin::commands {

// Records the bookkeeping that e-mails sent while the database could not
// take it kept for this unlock. Never fails the unlock: what cannot be
// recorded now stays for the next one.
void record_deliveries_kept_while_locked(app::AppState& state);

// The pause the jobs make between two deliveries; tests shorten it.
void set_email_delivery_pause(std::function<void(std::chrono::seconds)> pause);

void register_email_commands(app::CommandTable& table);

}  // namespace tolvarin::commands
