// The folders the page may ask for by name.
#include "platform/known_folders.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace platform = tolvarin::platform;
using tolvarin::test::ScopedEnv;

// Checks how folder names turn into paths, the general ones through environment variables and the
// program's own through AppFolders. appData and appLog come back as given, while appConfig and
// appCache are the general folder with the identifier added: "/x/config" becomes
// "/x/config/pro.tolvarin". An unknown name yields an error that quotes it.
TEST(KnownFolders, ResolveByNameFromTheEnvironmentAndTheProgramsOwn) {
  ScopedEnv home("HOME", "/h/ana");
  ScopedEnv appdata("APPDATA", "/r/appdata");
  ScopedEnv config("XDG_CONFIG_HOME", "/x/config");
  // Left unset so that cache falls back to .cache below HOME, here /h/ana/.cache.
  ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
  ScopedEnv tmp("TMPDIR", "/t");
  const platform::AppFolders app{"/r/appdata/pro.tolvarin", "/r/appdata/quenterra/logs", "pro.tolvarin"};
  struct Case {
    const char* name;
    const char* expected;
  };
  for (const Case& c : {Case{"home", "/h/ana"}, Case{"temp", "/t"}, Case{"data", "/r/appdata"},
                        Case{"config", "/x/config"}, Case{"cache", "/h/ana/.cache"},
                        Case{"appData", "/r/appdata/pro.tolvarin"}, Case{"appLog", "/r/appdata/quenterra/logs"},
                        Case{"appConfig", "/x/config/pro.tolvarin"}, Case{"appCache", "/h/ana/.cache/pro.tolvarin"}}) {
    auto got = platform::known_folder(c.name, app);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(got->string(), c.expected) << c.name;
  }
  // The user's own folders come from the platform; they are absolute when known.
  auto download = platform::known_folder("download", app);
  if (download) {
    EXPECT_TRUE(download->is_absolute());
  }
}

TEST(KnownFolders, UnknownNamesAreRefused) {
  const platform::AppFolders app{"/d", "/l", "pro.tolvarin"};
  // The match is exact: "Home" differs from "home" in case alone, and the empty name and "../etc"
  // are refused instead of being read as paths.
  for (const char* name : {"", "Home", "resource", "../etc", "executable"}) {
    auto got = platform::known_folder(name, app);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error(), "unknown directory `" + std::string(name) + "`");
  }
}
