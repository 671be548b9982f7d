#pragma once
// The desktop's second windows showing outside pages (the account portal):
// one GTK window per label, each with a web view of its own that keeps
// nothing on disk. Every navigation goes through the window's rule; one it
// refuses is handed to the system's browser instead.
#include <map>
#include <memory>
#include <string>

#include "platform/opener.h"
#include "platform/web_window.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;

namespace tolvarin::desktop {

class DesktopWebWindows final : public platform::WebWindows {
 public:
  DesktopWebWindows(GtkApplication* const* application, std::shared_ptr<platform::Opener> opener)
      : application_(application), opener_(std::move(opener)) {}

  // Callable from any thread: the work runs on the window thread.
  bool focus(std::string_view label) override;
  std::expected<void, std::string> open(const platform::WebWindowSpec& spec) override;

  // One open window: what its signal handlers reach.
  struct Window {
    DesktopWebWindows* owner;
    platform::WebWindowSpec spec;
    GtkWidget* widget = nullptr;
  };

 private:
  friend struct WindowCallbacks;
  GtkApplication* const* application_;
  std::shared_ptr<platform::Opener> opener_;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> open_;  // window thread only
};

}  // namespace tolvarin::desktop
