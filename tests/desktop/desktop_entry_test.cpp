// The desktop entry hands `tolvarin://` links to the program.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// A missing key gives null and becomes an empty string, so the comparison fails with a readable
// message. The text is copied before GLib's buffer is freed.
std::string value(GKeyFile* file, const char* key) {
  gchar* v = g_key_file_get_string(file, "Desktop Entry", key, nullptr);
  std::string out = v != nullptr ? v : "";
  g_free(v);
  return out;
}

}  // namespace

TEST(DesktopEntry, RegistersTheLinkSchemeAndPassesTheLink) {
  GKeyFile* file = g_key_file_new();
  GError* error = nullptr;
  ASSERT_TRUE(g_key_file_load_from_file(file, TOLVARIN_SOURCE_DIR "/resources/pro.tolvarin.desktop", G_KEY_FILE_NONE,
                                        &error))
      << (error ? error->message : "");
  EXPECT_EQ(value(file, "Type"), "Application");
  EXPECT_EQ(value(file, "Name"), "Tolvarin");
  // %u is the placeholder that the launcher replaces with one link.
  EXPECT_EQ(value(file, "Exec"), "tolvarin %u");
  // The value is a list, hence the closing semicolon.
  EXPECT_EQ(value(file, "MimeType"), "x-scheme-handler/tolvarin;");
  g_key_file_free(file);
}
