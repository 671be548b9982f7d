#pragma once
// The application menu as GTK shows it: the core's menu model turned into a
// GMenu whose items name actions of the application ("app.menu.quit",
// "app.edit.copy"). GTK draws the model's separators between groups of items.
#include <vector>

#include "app/menu.h"

typedef struct _GMenuModel GMenuModel;

namespace tolvarin::desktop {

// "edit.undo", "edit.redo", "edit.cut", "edit.copy", "edit.paste", "edit.select-all"
const char* edit_action_name(app::EditCommand command);

// A new menu bar (the caller owns the reference).
GMenuModel* build_menubar(const std::vector<app::Menu>& model);

}  // namespace tolvarin::desktop
