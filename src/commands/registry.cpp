/*
 * Builds the two command tables, one for the core's own commands and one for the facilities with
 * prefixed names. Each builder creates an empty table, passes it by reference through the register
 * functions and returns it by value, so the caller owns the result. The handlers defined here
 * capture nothing: they reach the application and its state through the CommandContext of each
 * call. The event commands are left out of the facility table until a transport supplies its two
 * handlers through register_event_facility.
 */
#include "commands/registry.h"

#include <filesystem>
#include <variant>
#include <vector>

#include "commands/account.h"
#include "commands/app_settings.h"
#include "commands/backup.h"
#include "commands/biometric.h"
#include "commands/calendar.h"
#include "commands/concept.h"
#include "commands/diagnostics.h"
#include "commands/email.h"
#include "commands/imports.h"
#include "commands/invoice_documents.h"
#include "commands/invoice_generation.h"
#include "commands/invoice_numbering.h"
#include "commands/invoice_settings.h"
#include "commands/onboarding.h"
#include "commands/patient.h"
#include "commands/patient_portal.h"
#include "commands/permissions.h"
#include "commands/search.h"
#include "commands/security.h"
#include "commands/session.h"
#include "commands/sidecar.h"
#include "commands/startup.h"
#include "commands/statistics.h"
#include "commands/tariff.h"
#include "commands/updater.h"
#include "platform/file_dialogs.h"
#include "platform/known_folders.h"
#include "runtime/app_state.h"
#include "runtime/identity.h"
#include "util/log.h"

namespace tolvarin::app {
namespace {

constexpr std::string_view kFacilityTarget = "tolvarin_desktop::facility";

// The two commands answered on the dispatching thread: they ignore any
// payload, need no unlocked database and never fail. Automatic updates are on
// unless the installation turned them off.
void register_inline_commands(CommandTable& table) {
  // The constant is a string_view, so the answer is copied into a string of its own.
  table.inline_command("get_ai_mode", [](CommandContext&) { return std::string(kAiMode); });
  table.inline_command("auto_update_enabled", [](CommandContext&) { return commands::auto_update_enabled(); });
}

void register_app_facility(CommandTable& table) {
  table.inline_command("plugin:app|version", [](CommandContext&) { return std::string(kAppVersion); });
}

// Web links of the page open in the system's browser or mail program, and
// nothing else: no files, no programs, no other schemes.
void register_opener_facility(CommandTable& table) {
  table.task("plugin:opener|open_url", {"url"},
             [](CommandContext& c, std::string url) -> std::expected<void, std::string> {
               // The check must come before the opener is called, since the opener is handed the
               // address just as the page sent it.
               if (!opener_url_allowed(url)) {
                 // The event leaves the address out; only the answer to the page is built from it.
                 log::warn(kFacilityTarget, "address outside the opener's scope refused");
                 return std::unexpected(opener_refusal_text(url));
               }
               return c.app.opener().open_uri(url);
             });
}

// The answer of an open dialog: null when cancelled, the list of paths when
// several could be chosen, else the one path.
using DialogChoice = std::optional<std::variant<std::string, std::vector<std::string>>>;

void register_dialog_facility(CommandTable& table) {
  // A task and not an inline command, because open() comes back only with the user's choice and an
  // inline command would hold the dispatching thread until then.
  table.task("plugin:dialog|open", {"options"},
             [](CommandContext& c,
                std::optional<platform::OpenDialogOptions> options) -> std::expected<DialogChoice, std::string> {
               platform::FileDialogs* dialogs = c.app.dialogs();
               // Without a dialog service the command answers with the not-found text for its own
               // name.
               if (dialogs == nullptr) return std::unexpected(not_found_text(c.command));
               // Missing options mean the defaults. They are kept in a variable because `multiple`
               // is read again after the dialog closes.
               const platform::OpenDialogOptions chosen_options =
                   std::move(options).value_or(platform::OpenDialogOptions{});
               auto chosen = dialogs->open(chosen_options);
               if (!chosen) return std::unexpected(std::move(chosen.error()));
               // Tested before `multiple`, so a cancelled multiple choice answers null and not an
               // empty list; it also guarantees that front() below has an element.
               if (chosen->empty()) return DialogChoice{};
               // The shape follows the option, not the number of paths: one file chosen with
               // `multiple` set is still answered as a list of one.
               if (chosen_options.multiple) return DialogChoice{std::move(*chosen)};
               return DialogChoice{std::move(chosen->front())};
             });
}

void register_path_facility(CommandTable& table) {
  table.inline_command("plugin:path|resolve_directory", {"directory"},
                       [](CommandContext& c, std::string name) -> std::expected<std::string, std::string> {
                         // The folders are gathered anew on each call, with the log directory
                         // taken from the current state.
                         platform::AppFolders folders{app_data_dir(), c.state.log_dir, std::string(kAppIdentifier)};
                         auto folder = platform::known_folder(name, folders);
                         // A name that known_folder cannot resolve is answered with its error
                         // text.
                         if (!folder) return std::unexpected(std::move(folder.error()));
                         return folder->string();
                       });
  // Works on the text of the paths alone and never touches the disk, so the result need not exist
  // and symbolic links are not followed. With no parts the answer is an empty string.
  table.inline_command("plugin:path|join", {"paths"}, [](CommandContext&, std::vector<std::string> parts) {
    std::filesystem::path joined;
    for (const auto& part : parts) {
      // Appending an empty path would add a trailing separator, turning "a" into "a/". As
      // operator/= does, an absolute part replaces what was joined before it.
      if (!part.empty()) joined /= part;
    }
    // Folds "." and ".." away: the parts "a", "..", "b" join to "a/../b" and are answered as "b".
    return joined.lexically_normal().string();
  });
}

}  // namespace

// The families all fill this one table. A new family's commands exist for the page only once its
// register function is called here.
CommandTable core_commands() {
  CommandTable table(CommandTable::Names::Core);
  register_inline_commands(table);
  // One line per command family.
  commands::register_backup_commands(table);
  commands::register_diagnostics_commands(table);
  commands::register_patient_commands(table);
  commands::register_session_commands(table);
  commands::register_settings_commands(table);
  commands::register_onboarding_commands(table);
  commands::register_startup_commands(table);
  commands::register_security_commands(table);
  commands::register_biometric_commands(table);
  commands::register_tariff_commands(table);
  commands::register_account_commands(table);
  commands::register_invoice_settings_commands(table);
  commands::register_invoice_numbering_commands(table);
  commands::register_invoice_document_commands(table);
  commands::register_invoice_generation_commands(table);
  commands::register_email_commands(table);
  commands::register_import_commands(table);
  commands::register_search_commands(table);
  commands::register_concept_commands(table);
  commands::register_sidecar_commands(table);
  commands::register_statistics_commands(table);
  commands::register_calendar_commands(table);
  commands::register_patient_portal_commands(table);
  return table;
}

// The handlers come ready-made from the transport, so their TypeScript signatures are written by
// hand here and must be changed together with what the handlers accept and answer. Both run
// inline, and both are moved into the table.
void register_event_facility(CommandTable& facilities, CommandHandler listen, CommandHandler unlisten) {
  facilities.add("plugin:event|listen", CommandMode::Inline, std::move(listen), [](json::TypeScript&) {
    return CommandSignature{"{ event: string }", "number"};
  });
  facilities.add("plugin:event|unlisten", CommandMode::Inline, std::move(unlisten), [](json::TypeScript&) {
    return CommandSignature{"{ event: string }", "null"};
  });
}

// A transport completes the returned table with register_event_facility before dispatching from
// it; the updater's commands are registered by their own family.
CommandTable facility_commands() {
  CommandTable table(CommandTable::Names::Facility);
  register_app_facility(table);
  register_opener_facility(table);
  register_dialog_facility(table);
  register_path_facility(table);
  commands::register_updater_facility(table);
  return table;
}

}  // namespace tolvarin::app
