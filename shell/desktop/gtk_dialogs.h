#pragma once
// The native file and folder dialogs (GtkFileChooserNative, which goes through
// the desktop portal where there is one), shown over the main window.
#include <functional>

#include "platform/file_dialogs.h"

typedef struct _GtkWindow GtkWindow;

namespace tolvarin::desktop {

class GtkFileDialogs final : public platform::FileDialogs {
 public:
  // `parent` gives the window to show the dialogs over (nullptr: none yet);
  // it is asked on the window thread.
  explicit GtkFileDialogs(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}

  [[nodiscard]] std::expected<std::vector<std::string>, std::string> open(
      const platform::OpenDialogOptions& options) override;

 private:
  std::function<GtkWindow*()> parent_;
};

}  // namespace tolvarin::desktop
