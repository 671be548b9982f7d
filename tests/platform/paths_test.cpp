// The roaming data folder and the temporary folder follow the environment in
// a fixed order; an empty variable counts as unset.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "support/temp_dir.h"

using tolvarin::test::ScopedEnv;

namespace {

// Pins the order in which environment variables decide two folders, with one table row per
// situation. For roaming data APPDATA comes first, then XDG_DATA_HOME, then .local/share below
// HOME, and last the temporary folder. That one is TMPDIR, or else /tmp.
struct RoamingCase {
  const char* name;
  std::optional<std::string> appdata;
  std::optional<std::string> xdg;
  std::optional<std::string> home;
  std::string expected;
};

TEST(RoamingAppData, ResolvesInOrder) {
  const std::vector<RoamingCase> cases = {
      {"appdata", "/r/appdata", "/r/xdg", "/r/home", "/r/appdata"},
      {"empty appdata", "", "/r/xdg", "/r/home", "/r/xdg"},
      {"xdg", std::nullopt, "/r/xdg", "/r/home", "/r/xdg"},
      {"home", std::nullopt, std::nullopt, "/r/home", "/r/home/.local/share"},
      {"empty xdg", std::nullopt, "", "/r/home", "/r/home/.local/share"},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, "/scratch/tmp"},
  };
  // Set for the whole table, but it shows through in the last row alone, where none of the three
  // variables is set.
  ScopedEnv tmp("TMPDIR", "/scratch/tmp");
  for (const auto& c : cases) {
    // Set afresh for each row, so a value from one row does not decide the next.
    ScopedEnv appdata("APPDATA", c.appdata);
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(tolvarin::platform::roaming_app_data_dir(), std::filesystem::path(c.expected)) << c.name;
  }
}

TEST(TempDir, TmpdirElseSlashTmp) {
  {
    ScopedEnv tmp("TMPDIR", "/scratch/tmp");
    EXPECT_EQ(tolvarin::platform::temp_dir(), std::filesystem::path("/scratch/tmp"));
  }
  for (std::optional<std::string> unset : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    ScopedEnv tmp("TMPDIR", unset);
    EXPECT_EQ(tolvarin::platform::temp_dir(), std::filesystem::path("/tmp"));
  }
}

}  // namespace
