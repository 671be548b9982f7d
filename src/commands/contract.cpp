#include "commands/contract.h"

#include <map>

#include "commands/refusals.h"
#include "commands/registry.h"
#include "util/typescript.h"

namespace tolvarin::app {
namespace {

std::string quoted_key(const std::string& name) {
  const bool plain = name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string::npos;
  return plain ? name : "'" + name + "'";
}

// The signatures of every command of `table`, by name.
void collect(const CommandTable& table, json::TypeScript& ts, std::map<std::string, CommandSignature>& out) {
  for (const CommandEntry& entry : table.entries()) {
    out[entry.name] = entry.signature ? entry.signature(ts) : CommandSignature{"unknown", "unknown"};
  }
}

}  // namespace

std::string command_contract() {
  json::TypeScript ts;
  std::map<std::string, CommandSignature> signatures;
  const CommandTable core = core_commands();
  CommandTable facilities = facility_commands();
  // The event facility is added by each transport; its shape is the same in both.
  register_event_facility(
      facilities, [](CommandContext&) -> Answer { return Json(nullptr); },
      [](CommandContext&) -> Answer { return Json(nullptr); });
  // Twice: the first pass meets every record in both directions, so that the
  // second names each record's argument form the same way at every use.
  for (int pass = 0; pass < 2; ++pass) {
    signatures.clear();
    collect(core, ts, signatures);
    collect(facilities, ts, signatures);
  }

  std::string text =
      "// Generated from the core's command table by `tolvarin-contract`: do not edit.\n"
      "// Regenerate with: build/shell/tolvarin-contract > ui/src/api/contract.gen.ts\n"
      "/* eslint-disable */\n\n";
  text += ts.declarations();
  text += "\nexport interface Commands {\n";
  for (const auto& [name, signature] : signatures) {
    text += "  " + quoted_key(name) + ": { args: " + signature.args + "; result: " + signature.result + " };\n";
  }
  text += "}\n\nexport type CommandName = keyof Commands;\n\n";
  // The refusals the page sorts (unlock and password commands).
  text += commands::refusal_contract();
  return text;
}

}  // namespace tolvarin::app
