#include "desktop/gtk_menu.h"

#include <gio/gio.h>

#include <string>

namespace tolvarin::desktop {

const char* edit_action_name(app::EditCommand command) {
  switch (command) {
    case app::EditCommand::Undo: return "edit.undo";
    case app::EditCommand::Redo: return "edit.redo";
    case app::EditCommand::Cut: return "edit.cut";
    case app::EditCommand::Copy: return "edit.copy";
    case app::EditCommand::Paste: return "edit.paste";
    case app::EditCommand::SelectAll: return "edit.select-all";
  }
  return "edit.undo";
}

void fill_menubar(GMenu* bar, const std::vector<app::Menu>& model) {
  // The new menus are built first; the bar then changes within this one
  // call on the window thread, so no frame shows it half in each language.
  GMenu* menus = g_menu_new();
  for (const auto& menu : model) {
    GMenu* submenu = g_menu_new();
    GMenu* section = g_menu_new();
    auto close_section = [&] {
      if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) {
        g_menu_append_section(submenu, nullptr, G_MENU_MODEL(section));
      }
      g_object_unref(section);
      section = g_menu_new();
    };
    for (const auto& entry : menu.entries) {
      const std::string label(entry.label);
      switch (entry.kind) {
        case app::MenuEntry::Kind::Separator:
          close_section();
          break;
        case app::MenuEntry::Kind::Item:
          g_menu_append(section, label.c_str(), ("app." + std::string(entry.id)).c_str());
          break;
        case app::MenuEntry::Kind::Edit:
          g_menu_append(section, label.c_str(), (std::string("app.") + edit_action_name(entry.edit)).c_str());
          break;
      }
    }
    close_section();
    g_object_unref(section);
    g_menu_append_submenu(menus, std::string(menu.title).c_str(), G_MENU_MODEL(submenu));
    g_object_unref(submenu);
  }
  // The menus replaced are released with the items that held them.
  g_menu_remove_all(bar);
  const int count = g_menu_model_get_n_items(G_MENU_MODEL(menus));
  for (int i = 0; i < count; ++i) {
    GMenuItem* item = g_menu_item_new_from_model(G_MENU_MODEL(menus), i);
    g_menu_append_item(bar, item);
    g_object_unref(item);
  }
  g_object_unref(menus);
}

}  // namespace tolvarin::desktop
