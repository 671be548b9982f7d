/*
 * Shows a native file chooser and lets a worker thread wait for its answer as if it were a plain
 * call. The open call posts the building of the dialog to the window thread and blocks on a
 * future; the response handler, run later by that thread's loop, fulfils the promise behind it.
 * Cancelling gives an empty list, not an error.
 */
#include "desktop/gtk_dialogs.h"

#include <gtk/gtk.h>

#include <filesystem>
#include <future>

#include "desktop/main_thread.h"

namespace tolvarin::desktop {
namespace {

using Choice = std::expected<std::vector<std::string>, std::string>;

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* done = static_cast<std::promise<Choice>*>(data);
  std::vector<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f != nullptr; f = f->next) {
      // The list and its strings belong to the caller, so each name is copied and then freed.
      chosen.emplace_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
  }
  // The waiting thread may return from here on and destroy the promise, so `done` must not be used
  // afterwards.
  done->set_value(std::move(chosen));
  g_object_unref(dialog);
}

}  // namespace

std::expected<std::vector<std::string>, std::string> GtkFileDialogs::open(const platform::OpenDialogOptions& options) {
  // The dialog needs the window thread's loop, which waiting here would stop.
  if (is_main_thread()) return std::unexpected(std::string("a dialog cannot be awaited on the window thread"));
  std::promise<Choice> done;
  auto chosen = done.get_future();
  // Capturing locals by reference holds only because this frame stays blocked in get() until the
  // response arrives.
  on_main_thread([&] {
    const GtkFileChooserAction action =
        options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(options.title ? options.title->c_str() : nullptr,
                                                               parent_(), action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, options.multiple);
    if (options.default_path && !options.default_path->empty()) {
      std::error_code ec;
      // With `ec` a path that cannot be examined counts as no directory instead of throwing.
      if (std::filesystem::is_directory(*options.default_path, ec)) {
        gtk_file_chooser_set_current_folder(chooser, options.default_path->c_str());
      } else {
        gtk_file_chooser_set_filename(chooser, options.default_path->c_str());
      }
    }
    for (const auto& filter : options.filters) {
      GtkFileFilter* f = gtk_file_filter_new();
      gtk_file_filter_set_name(f, filter.name.c_str());
      for (const auto& extension : filter.extensions) {
        // Extensions come without the dot: "png" becomes "*.png".
        gtk_file_filter_add_pattern(f, ("*." + extension).c_str());
      }
      gtk_file_chooser_add_filter(chooser, f);
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), &done);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  return chosen.get();
}

}  // namespace tolvarin::desktop
