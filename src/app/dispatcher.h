#pragma once
// The one road of every call from the page, whatever the transport: the
// facility-permission check, the exact-name lookup, the start of the command
// and its single answer.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/executor.h"
#include "commands/command_table.h"
#include "runtime/app_handle.h"
#include "runtime/app_state.h"

namespace tolvarin::app {

struct Request {
  std::string command;
  // The argument object, or nullopt when the call carried raw bytes instead.
  std::optional<Json> payload;
};

// Settles one call; called exactly once.
using Responder = std::function<void(Answer)>;

// What every transport sends back for a call: {"ok":true,"value":<result>}
// or {"ok":false,"value":<refusal>}, so a refusal can be any JSON value.
Json wire_answer(Answer answer);
// The text every transport sends for a call: compact(wire_answer(answer)).
// A value written ahead (a long list) is taken piece by piece straight into
// that text, so that the reply is never held twice over.
std::string wire_text(Answer answer);

class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
             std::shared_ptr<const CommandTable> commands, std::shared_ptr<const CommandTable> facilities,
             Executor executor = spawn_detached);

  // Answers every call exactly once through `respond`:
  // - "plugin:" names outside the page's grant: "Command <name> not allowed by ACL";
  // - names no table knows: "Command <name> not found";
  // - inline commands: before returning, on this thread;
  // - every other command: from a thread of its own; this call does not wait.
  void dispatch(Request request, Responder respond) const;

  const std::shared_ptr<AppState>& state() const { return state_; }
  const std::shared_ptr<AppHandle>& app() const { return app_; }

 private:
  std::shared_ptr<AppState> state_;
  std::shared_ptr<AppHandle> app_;
  std::shared_ptr<const CommandTable> commands_;
  std::shared_ptr<const CommandTable> facilities_;
  Executor executor_;
};

}  // namespace tolvarin::app
