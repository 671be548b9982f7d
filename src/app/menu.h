#pragma once
// The application menu: its labels in French and English, its three menus,
// and what each of the program's own items does. The desktop shell turns the
// model into native menus; what an item does is decided here.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/setup.h"

namespace tolvarin::app {

// APP_LOCALE, else LANG: French when the first one present begins with "fr"
// (any case) or when neither is present; English otherwise, an empty value
// included.
bool detect_locale();

struct MenuLabels {
  std::string_view file, edit, help;
  std::string_view about, check_updates, preferences, quit, contact_support, export_diagnostics, privacy,
      open_source_licenses;
  std::string_view undo, redo, cut, copy, paste, select_all;
};

const MenuLabels& menu_labels(bool french);

// The shell's standard editing items act on the page's focused field.
enum class EditCommand { Undo, Redo, Cut, Copy, Paste, SelectAll };

struct MenuEntry {
  enum class Kind { Separator, Item, Edit };
  Kind kind = Kind::Separator;
  std::string_view id;     // Item: the id handle_menu_event compares ("menu.quit")
  std::string_view label;  // Item and Edit
  EditCommand edit = EditCommand::Undo;
};

struct Menu {
  std::string_view title;
  std::vector<MenuEntry> entries;
};

// File, Edit and Help, in that order, labelled in the given language.
std::vector<Menu> build_menu_model(bool french);

// What the program's own items act through.
class MenuHost {
 public:
  virtual ~MenuHost() = default;
  // Every page of the application; failures are the host's to ignore.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // In the system's default browser; failures are the host's to ignore.
  virtual void open_url(const std::string& url) = 0;
  // Ends the program with `code` (after its orderly shutdown).
  virtual void exit(int code) = 0;
};

// The item `id` was activated: quit, emit its "menu://…" event with
// {"source":"menu"}, or open a page of the web site. Unknown ids do nothing.
void handle_menu_event(MenuHost& host, std::string_view id);

}  // namespace tolvarin::app
