/*
 * Asks the desktop's file manager over D-Bus to show an item, and hands the containing folder to
 * an Opener when that call fails. A request first becomes an absolute path, then a file URI, then
 * one blocking call on the chosen bus; only a failure along that way reaches the fallback. The two
 * factories differ in the bus and the opener they supply, and in lifetime: one object shared by
 * the whole process, or a new one per call.
 */
#include "platform/file_manager.h"

#include <gio/gio.h>

#include "util/log.h"

namespace tolvarin::platform {
namespace {

constexpr std::string_view kFileManagerTarget = "tolvarin_desktop::file_manager";
// The file manager answers at once (it opens its window afterwards); a bus
// that does not answer within this time is treated as absent.
constexpr int kCallTimeoutMs = 5000;

// Takes over `error` and frees it, so the caller must not use it afterwards. The message belongs
// to the GError and is therefore copied before the free.
std::string take_message(GError* error, std::string_view otherwise) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : std::string(otherwise);
  if (error != nullptr) g_error_free(error);
  return text;
}

class DbusFileManager final : public FileManager {
 public:
  DbusFileManager(std::string bus_address, std::shared_ptr<Opener> fallback)
      : bus_address_(std::move(bus_address)), fallback_(std::move(fallback)) {}

  std::expected<void, std::string> reveal(const std::filesystem::path& item) override {
    // A file URI has no base to resolve against, so a relative item is resolved against the
    // working folder first. In /a, "b.txt" becomes /a/b.txt, and the fallback opens /a.
    const std::filesystem::path absolute = item.is_absolute() ? item : std::filesystem::absolute(item);
    auto shown = show_items(absolute);
    if (shown) return {};
    // The bus's text is not logged: a file manager may quote the file's
    // address, and file names can carry a patient's name.
    log::info(kFileManagerTarget, "file manager unavailable, opening the folder instead");
    return fallback_->open_uri(file_uri(absolute.parent_path()));
  }

 private:
  std::expected<void, std::string> show_items(const std::filesystem::path& item) {
    GError* error = nullptr;
    GDBusConnection* bus = nullptr;
    if (bus_address_.empty()) {
      bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    } else {
      // The message-bus flag makes GIO register with the bus first, which a bus requires before it
      // routes calls.
      bus = g_dbus_connection_new_for_address_sync(
          bus_address_.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
    }
    if (bus == nullptr) return std::unexpected(take_message(error, "no session bus"));

    const std::string uri = file_uri(item);
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri.c_str());
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                    "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""),
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    // Drops our reference whether or not the call succeeded; the reply does not depend on it.
    g_object_unref(bus);
    if (reply == nullptr) return std::unexpected(take_message(error, "the file manager did not answer"));
    g_variant_unref(reply);
    return {};
  }

  std::string bus_address_;
  std::shared_ptr<Opener> fallback_;
};

}  // namespace

std::shared_ptr<FileManager> system_file_manager() {
  static const std::shared_ptr<FileManager> manager = std::make_shared<DbusFileManager>("", system_opener());
  return manager;
}

std::shared_ptr<FileManager> dbus_file_manager(std::string bus_address, std::shared_ptr<Opener> fallback) {
  return std::make_shared<DbusFileManager>(std::move(bus_address), std::move(fallback));
}

}  // namespace tolvarin::platform
