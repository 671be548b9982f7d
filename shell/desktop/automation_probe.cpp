/*
 * Answers a session bus call with the texts of the menus found in the window's widget tree.
 * Registration binds a small interface description to a heap object holding the window getter. A
 * call then runs that getter, collects the menu bars and gathers label text item by item, so
 * nothing is cached between calls.
 */
#include "desktop/automation_probe.h"

#include <gtk/gtk.h>

namespace tolvarin::desktop {
namespace {

// The out type 'as' has to match the one-element tuple "(as)" that on_probe_call returns.
std::string probe_xml() {
  return std::string("<node><interface name='") + kAutomationInterface +
         "'><method name='MenuBar'><arg type='as' name='labels' direction='out'/></method></interface></node>";
}

void collect_menu_bars(GtkWidget* widget, std::vector<GtkWidget*>& bars) {
  if (GTK_IS_MENU_BAR(widget)) {
    bars.push_back(widget);
    return;
  }
  if (!GTK_IS_CONTAINER(widget)) return;
  // forall, not foreach: the window keeps its menu bar as an internal child.
  gtk_container_forall(
      GTK_CONTAINER(widget),
      [](GtkWidget* child, gpointer found) { collect_menu_bars(child, *static_cast<std::vector<GtkWidget*>*>(found)); },
      &bars);
}

// The text of the visible labels below `widget`, in order.
void collect_text(GtkWidget* widget, std::string& text) {
  if (!gtk_widget_get_visible(widget)) return;
  if (GTK_IS_LABEL(widget)) {
    // Several labels in one item are joined with no separator: "Open" and "Recent" give
    // "OpenRecent". GTK leaves out mnemonic underscores here, so "_File" reads as "File".
    text += gtk_label_get_text(GTK_LABEL(widget));
    return;
  }
  if (!GTK_IS_CONTAINER(widget)) return;
  gtk_container_forall(
      GTK_CONTAINER(widget),
      [](GtkWidget* child, gpointer data) { collect_text(child, *static_cast<std::string*>(data)); }, &text);
}

struct Probe {
  std::function<GtkWidget*()> window;
};

// MenuBar, the one method the bus lets through (it refuses the others).
void on_probe_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                   GDBusMethodInvocation* invocation, gpointer data) {
  GVariantBuilder labels;
  // Naming the type up front lets an empty list, as before the window opens, still form a valid
  // array.
  g_variant_builder_init(&labels, G_VARIANT_TYPE("as"));
  for (const auto& label : menu_bar_labels(static_cast<Probe*>(data)->window())) {
    g_variant_builder_add(&labels, "s", label.c_str());
  }
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &labels));
}

}  // namespace

std::vector<std::string> menu_bar_labels(GtkWidget* window) {
  std::vector<std::string> labels;
  if (window == nullptr) return labels;
  std::vector<GtkWidget*> bars;
  collect_menu_bars(window, bars);
  for (GtkWidget* bar : bars) {
    if (!gtk_widget_get_visible(bar)) continue;
    // The list nodes belong to the caller but the widgets do not, hence g_list_free below and no
    // unref.
    GList* items = gtk_container_get_children(GTK_CONTAINER(bar));
    for (GList* at = items; at != nullptr; at = at->next) {
      auto* item = GTK_WIDGET(at->data);
      // Separators are menu items too in GTK, so they need their own test.
      if (!GTK_IS_MENU_ITEM(item) || GTK_IS_SEPARATOR_MENU_ITEM(item) || !gtk_widget_get_visible(item)) continue;
      std::string text;
      collect_text(item, text);
      labels.push_back(std::move(text));
    }
    g_list_free(items);
  }
  return labels;
}

bool offer_automation_probe(GDBusConnection* bus, const std::string& app_object_path,
                            std::function<GtkWidget*()> window) {
  static const GDBusInterfaceVTable vtable = {on_probe_call, nullptr, nullptr, {}};
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(probe_xml().c_str(), nullptr);
  if (node == nullptr) return false;
  // Lives as long as the program (the object is never taken back).
  auto* probe = new Probe{std::move(window)};
  const std::string path = app_object_path + kAutomationObjectSuffix;
  const guint id = g_dbus_connection_register_object(
      bus, path.c_str(), node->interfaces[0], &vtable, probe, [](gpointer data) { delete static_cast<Probe*>(data); },
      nullptr);
  // A successful registration keeps its own reference to the interface description, so the parsed
  // node can be released here.
  g_dbus_node_info_unref(node);
  return id != 0;
}

}  // namespace tolvarin::desktop
