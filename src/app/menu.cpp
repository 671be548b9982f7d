/*
 * Builds the menu bar as plain data and carries out the items that are the program's own. A
 * language flag picks one of two constant label tables, and the model is assembled from views into
 * that table. When an item is activated, its id comes back as text and is matched against the same
 * literals used while building, so an id changed in one place must be changed in the other.
 */
#include "app/menu.h"

#include <array>
#include <cstdlib>
#include <utility>

namespace tolvarin::app {
namespace {

// A label left out here would still compile and show as empty text, because a string_view without
// an initializer is empty.
constexpr MenuLabels kEnglish{
    .file = "File",
    .edit = "Edit",
    .help = "Help",
    .about = "About Quenterra",
    .check_updates = "Check for updates",
    .preferences = "Preferences\u2026",
    .quit = "Quit",
    .contact_support = "Contact support",
    .export_diagnostics = "Export diagnostics",
    .privacy = "Privacy",
    .open_source_licenses = "Open-source licenses",
    .undo = "Undo",
    .redo = "Redo",
    .cut = "Cut",
    .copy = "Copy",
    .paste = "Paste",
    .select_all = "Select All",
};

constexpr MenuLabels kFrench{
    .file = "Fichier",
    .edit = "\u00c9dition",
    .help = "Aide",
    .about = "\u00c0 propos de TolVarin",
    .check_updates = "Rechercher des mises \u00e0 jour",
    .preferences = "Pr\u00e9f\u00e9rences\u2026",
    .quit = "Quitter",
    .contact_support = "Contacter le support",
    .export_diagnostics = "Exporter les diagnostics",
    .privacy = "Confidentialit\u00e9",
    .open_source_licenses = "Licences open source",
    .undo = "Annuler",
    .redo = "R\u00e9tablir",
    .cut = "Couper",
    .copy = "Copier",
    .paste = "Coller",
    .select_all = "Tout s\u00e9lectionner",
};

// The items that only tell the interface to act.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kEmitted = {{
    {"menu.about", "menu://about"},
    {"menu.preferences", "menu://preferences"},
    {"menu.check_updates", "menu://check-updates"},
    {"menu.contact_support", "menu://contact-support"},
    {"menu.export_diagnostics", "menu://export-diagnostics"},
}};

// These helpers fill MenuEntry by position, so they depend on its field order: kind, id, label,
// edit.
MenuEntry item(std::string_view id, std::string_view label) { return {MenuEntry::Kind::Item, id, label}; }
MenuEntry edit(EditCommand command, std::string_view label) {
  return {MenuEntry::Kind::Edit, {}, label, command};
}
// Relies on the default kind being Separator.
MenuEntry separator() { return {}; }

// The size test comes first so that an empty or one-letter value is never indexed. "FR_ca" gives
// 'f' and 'r' and matches.
bool starts_with_fr(std::string_view value) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return value.size() >= 2 && lower(value[0]) == 'f' && lower(value[1]) == 'r';
}

}  // namespace

// LANG is read only when APP_LOCALE is absent: APP_LOCALE="en" with LANG="fr_FR" gives English.
bool detect_locale() {
  const char* value = std::getenv("APP_LOCALE");
  if (value == nullptr) value = std::getenv("LANG");
  if (value == nullptr) return true;
  return starts_with_fr(value);
}

const MenuLabels& menu_labels(bool french) { return french ? kFrench : kEnglish; }

// The entries hold views of static labels and literals, so the model stays valid after this
// returns.
std::vector<Menu> build_menu_model(bool french) {
  const MenuLabels& l = menu_labels(french);
  return {
      Menu{l.file, {separator(), item("menu.preferences", l.preferences), separator(), item("menu.quit", l.quit)}},
      Menu{l.edit,
           {edit(EditCommand::Undo, l.undo), edit(EditCommand::Redo, l.redo), separator(),
            edit(EditCommand::Cut, l.cut), edit(EditCommand::Copy, l.copy), edit(EditCommand::Paste, l.paste),
            edit(EditCommand::SelectAll, l.select_all)}},
      Menu{l.help,
           {item("menu.about", l.about), item("menu.check_updates", l.check_updates),
            item("menu.contact_support", l.contact_support), item("menu.export_diagnostics", l.export_diagnostics),
            item("menu.privacy", l.privacy), item("menu.open_source_licenses", l.open_source_licenses)}},
  };
}

void handle_menu_event(MenuHost& host, std::string_view id) {
  if (id == "menu.quit") {
    host.exit(0);
    return;
  }
  for (const auto& [item_id, event] : kEmitted) {
    if (id == item_id) {
      host.emit(event, nlohmann::ordered_json{{"source", "menu"}});
      return;
    }
  }
  if (id == "menu.privacy") {
    host.open_url(std::string(kWebsiteUrl) + "/privacy");
  } else if (id == "menu.open_source_licenses") {
    host.open_url(std::string(kWebsiteUrl) + "/licenses");
  }
}

}  // namespace tolvarin::app
