/*
 * Turns the text of one page message into a request, checking in turn for valid JSON, an object
 * and a string command; the first check that fails decides the error text.
 */
#include "desktop/ipc_message.h"

#include "util/json.h"

namespace tolvarin::desktop {

std::expected<app::Request, std::string> parse_ipc_message(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected("invalid IPC message: " + parsed.error());
  if (!parsed->is_object()) return std::unexpected(std::string("invalid IPC message: not an object"));
  auto command = parsed->find("command");
  if (command == parsed->end() || !command->is_string()) {
    return std::unexpected(std::string("invalid IPC message: no command name"));
  }
  app::Request request{command->get<std::string>(), app::Json::object()};
  auto payload = parsed->find("payload");
  // A missing or null payload keeps the empty object; one such as [1] is no error but leaves it
  // unset.
  if (payload != parsed->end() && !payload->is_null()) {
    request.payload = payload->is_object() ? std::optional<app::Json>(std::move(*payload)) : std::nullopt;
  }
  return request;
}

}  // namespace tolvarin::desktop
