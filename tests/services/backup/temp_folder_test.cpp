// Staging folders hold a copy of a whole practice: the ones an ended process
// left are swept at the next start, never one still in use nor anything that
// only looks like one, and the program's exit waits for a removal in
// progress.
#include "services/backup/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/startup.h"
#include "runtime/backup_session.h"
#include "support/temp_dir.h"

namespace tolvarin::backup {
namespace {
namespace fs = std::filesystem;

// A suffix the sweep accepts: 32 characters, each a lowercase hexadecimal digit.
const std::string kDigits(32, 'a');

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The parts land in a db subfolder, so removing the folder has to go down a level. Calling with 2
// writes db/part-0 and db/part-1.
void fill(const fs::path& folder, int files) {
  fs::create_directories(folder / "db");
  for (int i = 0; i < files; ++i) test::write_file(folder / "db" / ("part-" + std::to_string(i)), "chiffré");
}

class StagingFolders : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path tmp = dir / "tmp";
  test::ScopedEnv tmpdir{"TMPDIR", tmp.string()};
  void SetUp() override { fs::create_directories(tmp); }
};

TEST_F(StagingFolders, TheStartSweepsLeftoversAndNothingElse) {
  // Held until the test ends, so the sweep meets a folder that has a sweepable prefix but still
  // has an owner.
  auto live = TempFolder::create(kRestoreStagingPrefix);
  ASSERT_TRUE(live.has_value());
  fill(live->path(), 2);
  const fs::path outside = dir / "outside";
  fill(outside, 1);
  struct Entry {
    std::string name;
    enum Kind { LeftFolder, File, LinkToOutside } kind;
    bool swept;
  };
  // A name is swept when a staging prefix is followed by a hyphen and exactly 32 lowercase
  // hexadecimal digits. The 33-character suffix, the letter G and the bare name each break that
  // form. The last two entries have valid names, so only their type, a file and a link, keeps
  // them.
  const std::vector<Entry> entries = {
      {std::string(kRestoreStagingPrefix) + "-" + kDigits, Entry::LeftFolder, true},
      {std::string(kBackupStagingPrefix) + "-" + std::string(32, '7'), Entry::LeftFolder, true},
      {std::string(kRestoreStagingPrefix) + "-" + std::string(32, 'b') + "0", Entry::LeftFolder, false},
      {std::string(kRestoreStagingPrefix) + "-" + std::string(32, 'G'), Entry::LeftFolder, false},
      {"tolvarin-backup", Entry::LeftFolder, false},
      {std::string(kBackupStagingPrefix) + "-" + std::string(32, 'c'), Entry::File, false},
      {std::string(kRestoreStagingPrefix) + "-" + std::string(32, 'd'), Entry::LinkToOutside, false},
  };
  for (const auto& e : entries) {
    switch (e.kind) {
      case Entry::LeftFolder:
        fill(tmp / e.name, 3);
        break;
      case Entry::File:
        test::write_file(tmp / e.name, "x");
        break;
      case Entry::LinkToOutside:
        fs::create_directory_symlink(outside, tmp / e.name);
        break;
    }
  }

  // The sweep is reached through the startup call, so this also proves that the start runs it.
  app::finish_interrupted_restore(dir / "data" / "quenterra.db3", dir / "logs", dir / "data" / "keys");

  for (const auto& e : entries) {
    // symlink_status looks at the link itself; a plain exists would follow it and report on the
    // target.
    EXPECT_EQ(fs::exists(fs::symlink_status(tmp / e.name)), !e.swept) << e.name;
  }
  EXPECT_TRUE(fs::exists(live->path() / "db" / "part-1")) << "a folder in use was swept";
  EXPECT_TRUE(fs::exists(outside / "db" / "part-0")) << "a link was followed";
  // The live folder and the lookalikes are still there, and a second sweep counts none of them.
  EXPECT_EQ(sweep_leftover_staging(), 0u);
}

TEST_F(StagingFolders, TheProgramsExitWaitsForARemovalInProgress) {
  // The block runs in a child process, so quitting there leaves the test run alive. Exit code 3
  // tells a failed create from a clean exit, and 3000 files give the removal enough work to still
  // be running when the quit comes.
  EXPECT_EXIT(
      {
        auto staging = TempFolder::create(kRestoreStagingPrefix);
        if (!staging) std::_Exit(3);
        fill(staging->path(), 3000);
        std::move(*staging).remove_in_background();
        app::quit_process(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(names_in(tmp), std::vector<std::string>{});
}

}  // namespace
}  // namespace tolvarin::backup
