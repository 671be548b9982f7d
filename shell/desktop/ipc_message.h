#pragma once
// One call of the page on the native channel: the JSON text
// {"command": "<name>", "payload": <argument object>}.
#include <expected>
#include <string>
#include <string_view>

#include "app/dispatcher.h"

namespace tolvarin::desktop {

// A missing or null payload is an empty argument object; a payload that is
// not an object reaches the command as a raw-bytes payload (as on the loopback
// server), which commands with arguments refuse.
[[nodiscard]] std::expected<app::Request, std::string> parse_ipc_message(std::string_view text);

}  // namespace tolvarin::desktop
