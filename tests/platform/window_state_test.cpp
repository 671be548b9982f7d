// The remembered window geometry survives a round trip through its file, and
// a damaged file never keeps the window from opening.
#include "platform/window_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>

#include "support/temp_dir.h"

namespace platform = tolvarin::platform;
using tolvarin::test::read_file;
using tolvarin::test::TempDir;
using tolvarin::test::write_file;

TEST(WindowState, RoundTripsEveryAspectOfEveryWindow) {
  TempDir dir;
  const auto file = dir / ".window-state.json";
  platform::WindowStates states;
  states["main"] = platform::WindowState{1440, 900, 12, 34, true, true, false, false};
  states["other"] = platform::WindowState{640, 480, std::nullopt, std::nullopt, false, false, true, true};
  ASSERT_TRUE(platform::save_window_states(file, states));

  EXPECT_EQ(platform::load_window_states(file), states);
  EXPECT_EQ(read_file(file),
            "{\n"
            "  \"main\": {\n"
            "    \"width\": 1440,\n"
            "    \"height\": 900,\n"
            "    \"x\": 12,\n"
            "    \"y\": 34,\n"
            "    \"maximized\": true,\n"
            "    \"visible\": true,\n"
            "    \"decorated\": false,\n"
            "    \"fullscreen\": false\n"
            "  },\n"
            "  \"other\": {\n"
            "    \"width\": 640,\n"
            "    \"height\": 480,\n"
            "    \"x\": null,\n"
            "    \"y\": null,\n"
            "    \"maximized\": false,\n"
            "    \"visible\": false,\n"
            "    \"decorated\": true,\n"
            "    \"fullscreen\": true\n"
            "  }\n"
            "}");
}

TEST(WindowState, MissingOrDamagedFilesAndEntriesAreIgnored) {
  TempDir dir;
  const auto file = dir / ".window-state.json";
  EXPECT_TRUE(platform::load_window_states(file).empty()) << "no file yet";

  for (const char* text : {"", "not json", "[1,2]", "{\"main\": 5}", "{\"main\": {\"width\": 800}}",
                           "{\"main\": {\"width\": 0, \"height\": 600}}",
                           "{\"main\": {\"width\": 800, \"height\": -1}}",
                           "{\"main\": {\"width\": \"800\", \"height\": 600}}"}) {
    write_file(file, text);
    EXPECT_TRUE(platform::load_window_states(file).empty()) << text;
  }

  // A bad entry does not cost the good one; missing flags take their usual
  // values and unknown members are skipped.
  write_file(file, R"({"broken": {"height": 3}, "main": {"width": 800, "height": 600, "extra": [1]}})");
  auto states = platform::load_window_states(file);
  ASSERT_EQ(states.size(), 1u);
  platform::WindowState expected;
  expected.width = 800;
  expected.height = 600;
  EXPECT_EQ(states.at("main"), expected);
}

// What stands in the file's place (a folder, a FIFO nobody writes, a link to
// a device that answers without end) is passed over at once: the window
// opens with its usual geometry.
TEST(WindowState, SomethingThatIsNoFileIsPassedOverAtOnce) {
  const std::pair<const char*, std::function<void(const std::filesystem::path&)>> kinds[] = {
      {"a folder", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }},
      {"a FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); }},
  };
  for (const auto& [kind, plant] : kinds) {
    SCOPED_TRACE(kind);
    TempDir dir;
    const auto file = dir / ".window-state.json";
    plant(file);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(platform::load_window_states(file).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  }
}

TEST(WindowState, SavingIntoAMissingFolderFailsWithoutThrowing) {
  TempDir dir;
  platform::WindowState main;
  main.width = 800;
  main.height = 600;
  platform::WindowStates states{{"main", main}};
  EXPECT_FALSE(platform::save_window_states(dir / "missing" / ".window-state.json", states));
}
