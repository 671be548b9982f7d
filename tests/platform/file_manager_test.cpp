// Revealing a file asks the file manager over the session bus to show it
// selected; without one, its folder is opened instead.
#include "platform/file_manager.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/temp_dir.h"

namespace platform = tolvarin::platform;
using tolvarin::test::TempDir;

namespace {

constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
    "<arg type='s' name='startup_id' direction='in'/></method>"
    "</interface></node>";

// A private session bus (its own dbus-daemon) for the test.
class PrivateBus {
 public:
  PrivateBus() : bus_(g_test_dbus_new(G_TEST_DBUS_NONE)) { g_test_dbus_up(bus_); }
  ~PrivateBus() {
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }
  std::string address() const { return g_test_dbus_get_bus_address(bus_); }

 private:
  GTestDBus* bus_;
};

// A stand-in file manager on that bus, answering from a thread of its own and
// recording the addresses it was asked to show.
class StandInFileManager {
 public:
  explicit StandInFileManager(const std::string& address) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // GDBus delivers calls for an object to the context that is the thread's default when the
    // object is registered. Without this push they would go to the global default context, which
    // nothing here runs, and ShowItems would get no reply.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    EXPECT_NE(connection_, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {&StandInFileManager::on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(connection_, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable,
                                      this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    // The name is asked for after the object is registered, so a caller that finds the name also
    // finds the object behind it.
    GVariant* owned = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.FileManager1", 0u), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (owned != nullptr) g_variant_unref(owned);
    // Released here because a context belongs to one thread at a time, and thread_ takes it over
    // next.
    g_main_context_pop_thread_default(context_);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~StandInFileManager() {
    g_main_loop_quit(loop_);
    // Joined before the connection, loop and context are released, since the thread uses them
    // until its loop returns.
    thread_.join();
    g_object_unref(connection_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  std::vector<std::string> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
                      GDBusMethodInvocation* invocation, gpointer self) {
    auto* s = static_cast<StandInFileManager*>(self);
    if (std::string_view(method) == "ShowItems") {
      GVariantIter* uris = nullptr;
      const char* startup = nullptr;
      // "as" hands over an iterator that has to be freed, while "&s" gives pointers into params,
      // so each address is copied into shown_.
      g_variant_get(params, "(as&s)", &uris, &startup);
      const char* uri = nullptr;
      std::lock_guard lock(s->mutex_);
      while (g_variant_iter_next(uris, "&s", &uri)) s->shown_.emplace_back(uri);
      g_variant_iter_free(uris);
    }
    // Sent after recording, so a caller that waits for the reply finds its address in shown().
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  GMainContext* context_;
  GMainLoop* loop_;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> shown_;
};

}  // namespace

TEST(FileManager, ShowsTheFileSelectedThroughTheBus) {
  PrivateBus bus;
  StandInFileManager manager(bus.address());
  auto fallback = std::make_shared<platform::RecordingOpener>();
  auto reveal = platform::dbus_file_manager(bus.address(), fallback);

  ASSERT_TRUE(reveal->reveal("/home/ana/factures/Facture 12.pdf"));
  EXPECT_EQ(manager.shown(), std::vector<std::string>{"file:///home/ana/factures/Facture%2012.pdf"});
  EXPECT_TRUE(fallback->opened().empty());
}

TEST(FileManager, WithoutAFileManagerItsFolderIsOpened) {
  PrivateBus bus;  // nobody owns the file manager's name on it
  auto fallback = std::make_shared<platform::RecordingOpener>();
  ASSERT_TRUE(platform::dbus_file_manager(bus.address(), fallback)->reveal("/home/ana/factures/f.pdf"));
  EXPECT_EQ(fallback->opened(), std::vector<std::string>{"file:///home/ana/factures"});

  TempDir dir;
  auto no_bus = std::make_shared<platform::RecordingOpener>();
  // Nothing listens at this path in a fresh folder, so the connection itself fails; the folder is
  // opened just as when the name has no owner.
  ASSERT_TRUE(platform::dbus_file_manager("unix:path=" + (dir / "no-bus").string(), no_bus)->reveal("/srv/x/y.pdf"));
  EXPECT_EQ(no_bus->opened(), std::vector<std::string>{"file:///srv/x"});

  no_bus->fail_with("no handler");
  // With no bus and the opener failing too, reveal() passes the opener's own error on.
  auto failed = platform::dbus_file_manager("unix:path=" + (dir / "no-bus").string(), no_bus)->reveal("/srv/x/y.pdf");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no handler");
}
