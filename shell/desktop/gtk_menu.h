#pragma once
// The application menu as GTK shows it: the core's menu model turned into a
// GMenu whose items name actions of the application ("app.menu.quit",
// "app.edit.copy"). GTK draws the model's separators between groups of items.
#include <vector>

#include "app/menu.h"

typedef struct _GMenu GMenu;

namespace tolvarin::desktop {

// "edit.undo", "edit.redo", "edit.cut", "edit.copy", "edit.paste", "edit.select-all"
const char* edit_action_name(app::EditCommand command);

// Replaces the menus of `bar` with those of `model`, in place. A new
// language must arrive this way, as a change of the one model the
// application was given: the window builds its GtkMenuBar from the model it
// finds when it is realised and follows that model's changes, but never
// looks at a model set on the application later.
void fill_menubar(GMenu* bar, const std::vector<app::Menu>& model);

}  // namespace tolvarin::desktop
