#pragma once
// The e-mail commands: the SMTP connection test, the direct invoice e-mail,
// send plans and previews, the invoice e-mail jobs and their queries, and
// the free e-mail to a patient.
#include <chrono>
#include <functional>

#include "commands/command_table.h"

namespace tolvarin::commands {

// The pause the jobs make between two deliveries; tests shorten it.
void set_email_delivery_pause(std::function<void(std::chrono::seconds)> pause);

void register_email_commands(app::CommandTable& table);

}  // namespace tolvarin::commands
