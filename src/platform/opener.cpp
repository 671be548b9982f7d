/*
 * Opens addresses with the desktop's default handlers, builds percent-encoded file URIs, and
 * records addresses in place of opening them. The system opener holds no state, so one object
 * serves the whole process; the recorder guards its list and its set error with one mutex.
 */
#include "platform/opener.h"

#include <gio/gio.h>

#include <cstdio>

namespace tolvarin::platform {
namespace {

class SystemOpener final : public Opener {
 public:
  std::expected<void, std::string> open_uri(std::string_view uri) override {
    // The view need not end in a null byte, which the C call relies on.
    const std::string text(uri);
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) return {};
    std::string message = error != nullptr && error->message != nullptr ? error->message : "cannot open the address";
    if (error != nullptr) g_error_free(error);
    return std::unexpected(std::move(message));
  }
};

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::shared_ptr<Opener> system_opener() {
  static const std::shared_ptr<Opener> opener = std::make_shared<SystemOpener>();
  return opener;
}

std::string file_uri(const std::filesystem::path& path) {
  std::string out = "file://";
  for (unsigned char c : path.native()) {
    if (unreserved(c) || c == '/') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

std::expected<void, std::string> RecordingOpener::open_uri(std::string_view uri) {
  std::lock_guard lock(mutex_);
  opened_.emplace_back(uri);
  // Checked after recording, so a failing call still shows up in the list.
  if (error_) return std::unexpected(*error_);
  return {};
}

std::vector<std::string> RecordingOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void RecordingOpener::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

}  // namespace tolvarin::platform
