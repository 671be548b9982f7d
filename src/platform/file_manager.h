#pragma once
// Showing a file in the desktop's file manager, with the file selected. Behind
// an interface so that tests record the request instead of opening a window.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/opener.h"

namespace tolvarin::platform {

class FileManager {
 public:
  virtual ~FileManager() = default;
  // Shows `item` selected in its folder; where no file manager takes the
  // request, opens the folder holding it instead. Does not wait for the
  // window. The error is the system's text.
  [[nodiscard]] virtual std::expected<void, std::string> reveal(const std::filesystem::path& item) = 0;
};

// The freedesktop FileManager1 service on the session bus ("ShowItems"),
// falling back to the system opener on the containing folder.
std::shared_ptr<FileManager> system_file_manager();

// The same over the bus at `bus_address` (empty: the session bus), falling
// back to `fallback`. Tests point it at a bus of their own.
std::shared_ptr<FileManager> dbus_file_manager(std::string bus_address, std::shared_ptr<Opener> fallback);

}  // namespace tolvarin::platform
