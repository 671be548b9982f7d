#include "app/dispatcher.h"

#include <exception>

#include "commands/permissions.h"
#include "util/secret.h"

namespace tolvarin::app {
namespace {

json::Args args_of(const std::string& command, std::optional<Json>&& payload) {
  if (!payload) return json::Args::bytes_payload(command);
  return json::Args(command, std::move(*payload));
}

Answer run(const CommandEntry& entry, std::string_view command, const std::shared_ptr<AppState>& state,
           const std::shared_ptr<AppHandle>& app, const json::Args& args) {
  CommandContext context{command, *state, *app, args, state, app};
  try {
    return entry.handler(context);
  } catch (const std::exception& e) {
    // Bodies report failures as values; this only keeps a call from never
    // being answered (out of memory and the like).
    return reject(CommandError::internal(command, e.what()));
  } catch (...) {
    return reject(CommandError::internal(command, "command failed"));
  }
}

}  // namespace

Json wire_answer(Answer answer) {
  Json wrapper = Json::object();
  wrapper["ok"] = answer.has_value();
  wrapper["value"] = answer.has_value() ? std::move(*answer) : std::move(answer.error());
  return wrapper;
}

std::string wire_text(Answer answer) {
  Json& value = answer.has_value() ? *answer : answer.error();
  if (!json::is_prewritten(value)) return json::compact(wire_answer(std::move(answer)));
  // The wrapper's own text, as compact() writes it around a value.
  return json::take_prewritten(std::move(value),
                               answer.has_value() ? R"({"ok":true,"value":)" : R"({"ok":false,"value":)", "}");
}

Dispatcher::Dispatcher(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                       std::shared_ptr<const CommandTable> commands, std::shared_ptr<const CommandTable> facilities,
                       Executor executor)
    : state_(std::move(state)),
      app_(std::move(app)),
      commands_(std::move(commands)),
      facilities_(std::move(facilities)),
      executor_(std::move(executor)) {}

void Dispatcher::dispatch(Request request, Responder respond) const {
  std::shared_ptr<const CommandTable> table = commands_;
  if (is_facility_command(request.command)) {
    if (!facility_command_allowed(request.command)) {
      respond(reject_text(not_allowed_text(request.command)));
      return;
    }
    table = facilities_;
  }
  const CommandEntry* entry = table ? table->find(request.command) : nullptr;
  if (entry == nullptr) {
    respond(reject_text(not_found_text(request.command)));
    return;
  }

  if (entry->mode == CommandMode::Inline) {
    json::Args args = args_of(request.command, std::move(request.payload));
    Answer answer = run(*entry, request.command, state_, app_, args);
    args.wipe_texts();
    util::scrub_stack();
    respond(std::move(answer));
    return;
  }

  // The request moves into the task: the payload is not copied. The responder
  // is shared so that it can still answer if no thread can be started.
  auto shared_respond = std::make_shared<Responder>(std::move(respond));
  std::string command = request.command;
  // `table` keeps `entry` alive for as long as the task runs.
  bool started = executor_([table, entry, request = std::move(request), shared_respond, state = state_,
                            app = app_]() mutable {
    json::Args args = args_of(request.command, std::move(request.payload));
    Answer answer = run(*entry, request.command, state, app, args);
    // Passwords and codes arrive as argument texts: none outlives the call.
    args.wipe_texts();
    // Nor what the command left on this stack (short texts kept inside their
    // strings, a JSON dump's buffer): wiped before the answer goes, so that
    // nothing of it is left once the caller has its answer.
    util::scrub_stack();
    (*shared_respond)(std::move(answer));
  });
  if (!started) (*shared_respond)(reject(CommandError::internal(command, "unable to start the command's thread")));
}

}  // namespace tolvarin::app
