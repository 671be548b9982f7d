/*
 * Moves a closure to GLib's default main context: each function puts it on the heap and hands GLib
 * one callback that runs it once and another that frees it.
 */
#include "desktop/main_thread.h"

#include <glib.h>

namespace tolvarin::desktop {

void on_main_thread(std::function<void()> work) {
  auto* heap = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void on_main_thread_later(std::function<void()> work) {
  auto* heap = new std::function<void()>(std::move(work));
  // An idle source waits for the loop; g_main_context_invoke_full could run the work inside the
  // caller's own turn.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool is_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

}  // namespace tolvarin::desktop
