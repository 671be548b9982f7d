/*
 * Builds the two command tables in which the dispatcher looks up calls: one for the core's
 * commands, filled by one register function per family, and one for the page's "plugin:"
 * facilities. Inline commands run on the dispatching thread, tasks on a thread started for the
 * call. Handlers reach their arguments and services through the CommandContext and answer with a
 * value or a refusal. Each call here builds a fresh table and returns it by value.
 */
#include "app/commands.h"

#include <filesystem>
#include <vector>

#include "app/app_state.h"
#include "app/permissions.h"
#include "app/setup.h"
#include "commands/diagnostics.h"
#include "commands/invoice_documents.h"
#include "commands/invoice_numbering.h"
#include "commands/invoice_settings.h"
#include "commands/patient.h"
#include "commands/session.h"
#include "platform/file_dialogs.h"
#include "platform/known_folders.h"
#include "util/log.h"
#include "commands/app_settings.h"
#include "commands/biometric.h"
#include "commands/onboarding.h"
#include "commands/security.h"
#include "commands/startup.h"
#include "commands/tariff.h"

namespace tolvarin::app {
namespace {

constexpr std::string_view kFacilityTarget = "tolvarin_desktop::facility";

// The two commands answered on the dispatching thread: they ignore any
// payload, need no unlocked database and never fail.
void register_inline_commands(CommandTable& table) {
  table.inline_command("get_ai_mode", [](CommandContext&) { return Json(std::string(kAiMode)); });
  table.inline_command("auto_update_enabled", [](CommandContext&) { return Json(true); });
}

void register_app_facility(CommandTable& table) {
  table.inline_command("plugin:app|version", [](CommandContext&) { return Json(std::string(kAppVersion)); });
}

// Web links of the page open in the system's browser or mail program, and
// nothing else: no files, no programs, no other schemes.
void register_opener_facility(CommandTable& table) {
  table.task("plugin:opener|open_url", {"url"},
             [](CommandContext& c, std::string url) -> std::expected<void, std::string> {
               if (!opener_url_allowed(url)) {
                 // The refused address is left out of the log line and passed only to the refusal
                 // text.
                 log::warn(kFacilityTarget, "address outside the opener's scope refused");
                 return std::unexpected(opener_refusal_text(url));
               }
               return c.app.opener().open_uri(url);
             });
}

// The answer of an open dialog: null when cancelled, the list of paths when
// several could be chosen, else the one path.
void register_dialog_facility(CommandTable& table) {
  table.task("plugin:dialog|open", {"options"},
             [](CommandContext& c, std::optional<platform::OpenDialogOptions> options) -> Answer {
               platform::FileDialogs* dialogs = c.app.dialogs();
               // A host without dialogs answers with the same text as for an unknown command.
               if (dialogs == nullptr) return reject_text(not_found_text(c.command));
               // Absent options become the defaults. They are kept in a variable because
               // `multiple` is read again after the dialog closes, to choose the shape of the
               // answer.
               const platform::OpenDialogOptions chosen_options = std::move(options).value_or(platform::OpenDialogOptions{});
               auto chosen = dialogs->open(chosen_options);
               if (!chosen) return reject_text(std::move(chosen.error()));
               // This comes first because front() needs an element, and so that a cancelled choice
               // of several gives null and not an empty list. With `multiple` set, a single chosen
               // file still comes back as a list of one.
               if (chosen->empty()) return Json(nullptr);
               if (chosen_options.multiple) return Json(*chosen);
               return Json(chosen->front());
             });
}

void register_path_facility(CommandTable& table) {
  table.inline_command("plugin:path|resolve_directory", [](CommandContext& c) -> Answer {
    auto name = c.args.required<std::string>("directory");
    if (!name) return reject_text(std::move(name.error()));
    platform::AppFolders folders{app_data_dir(), c.state.log_dir, std::string(kAppIdentifier)};
    auto folder = platform::known_folder(*name, folders);
    if (!folder) return reject_text(std::move(folder.error()));
    return Json(folder->string());
  });
  table.inline_command("plugin:path|join", [](CommandContext& c) -> Answer {
    auto parts = c.args.required<std::vector<std::string>>("paths");
    if (!parts) return reject_text(std::move(parts.error()));
    std::filesystem::path joined;
    for (const auto& part : *parts) {
      // Appending an empty part would add a trailing slash: "a" and "" would give "a/". An
      // absolute part replaces what came before it, so "a" and "/b" give "/b".
      if (!part.empty()) joined /= part;
    }
    // Normalised as text only, without looking at the disk: "a", "..", "b" give "b", and symbolic
    // links are not followed. No parts at all give an empty string.
    return Json(joined.lexically_normal().string());
  });
}

}  // namespace

CommandTable core_commands() {
  CommandTable table(CommandTable::Names::Core);
  register_inline_commands(table);
  // One line per command family.
  commands::register_diagnostics_commands(table);
  commands::register_patient_commands(table);
  commands::register_session_commands(table);
  commands::register_settings_commands(table);
  commands::register_onboarding_commands(table);
  commands::register_startup_commands(table);
  commands::register_security_commands(table);
  commands::register_biometric_commands(table);
  commands::register_tariff_commands(table);
  commands::register_invoice_settings_commands(table);
  commands::register_invoice_numbering_commands(table);
  commands::register_invoice_document_commands(table);
  return table;
}

// The caller may still add to the returned table: the loopback server registers its event commands
// in it before sharing it with the dispatcher as const.
CommandTable facility_commands() {
  CommandTable table(CommandTable::Names::Facility);
  register_app_facility(table);
  register_opener_facility(table);
  register_dialog_facility(table);
  register_path_facility(table);
  return table;
}

}  // namespace tolvarin::app
