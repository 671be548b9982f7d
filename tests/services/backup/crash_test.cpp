// A restore killed at every one of its steps, then the program started again:
// the practice is whole, the previous one or the restored one, never a mix of
// the two and never less than either.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "backup_fixture.h"
#include "database/open.h"
#include "database/pool.h"
#include "database/side_files.h"
#include "services/backup/restore.h"

namespace tolvarin::backup {
namespace {
namespace fs = std::filesystem;

constexpr const char* kCrashPasswordA = "Mot-De-Passe-Du-Cabinet-A";
constexpr const char* kCrashPasswordB = "Mot-De-Passe-Du-Cabinet-B";

class RestoreCrash : public ::testing::Test {
 protected:
  RestoreCrash() {
    // The child is a fork of this process: it restores into these very paths.
    GTEST_FLAG_SET(death_test_style, "fast");
    fs::create_directories(dir / "tmp");
    source.make_artifact(artifact);
    before = test::live_files(live.targets());
  }

  std::expected<RestoreDone, std::string> restore(const StepHook& hook) {
    RestoreOptions o;
    o.schema_version = 36;
    o.at_step = hook;
    return restore_artifact(artifact, kCrashPasswordB, live.targets(), o);
  }

  // The live files are exactly the previous practice, or exactly the restored
  // one (the source's rows under the source's password, its invoices and
  // settings).
  std::string whole_practice() {
    const fs::path folder = rollback_dir_for(live.db_path);
    if (fs::exists(live.db_path.string() + ".restore-tmp")) return "temporary database file left";
    if (fs::exists(live.invoices.string() + ".restore-new") || fs::exists(live.invoices.string() + ".restore-old")) {
      return "temporary invoices folder left";
    }
    const auto now = test::live_files(live.targets());
    if (now == before) return "old";
    if (fs::exists(folder)) return "rollback folder left beside a changed practice";
    if (!after.empty() && now == after) return "new";
    auto restored = db::open_pool_with_password(live.db_path, kCrashPasswordB);
    if (!restored) return "the restored database does not open: " + restored.error().display();
    auto original = source.open();
    auto a = db::pooled_connection(*restored);
    auto b = db::pooled_connection(original);
    if (auto d = test::first_difference(a->get(), b->get()); !d.empty()) return "rows: " + d;
    if (auto d = test::first_tree_difference(live.invoices, source.invoices); !d.empty()) return "invoices: " + d;
    if (test::read_file(live.settings) != test::read_file(source.settings)) return "settings differ";
    return "new";
  }

  // Writes the previous practice's files back as they were.
  void put_back(const std::map<std::string, std::string>& files) {
    fs::remove_all(live.invoices);
    fs::remove_all(rollback_dir_for(live.db_path));
    for (const auto& [name, bytes] : files) {
      const fs::path target = name == "db"         ? live.db_path
                              : name == "db-wal"   ? fs::path(live.db_path.string() + "-wal")
                              : name == "db-shm"   ? fs::path(live.db_path.string() + "-shm")
                              : name == "mkw"      ? live.targets().mkw_path
                              : name == "settings" ? live.settings
                                                   : live.invoices / name.substr(std::string("invoices/").size());
      fs::create_directories(target.parent_path());
      test::write_file(target, bytes);
    }
  }

  test::TempDir dir;
  test::ScopedEnv tmpdir{"TMPDIR", (dir / "tmp").string()};
  test::Practice live{dir / "a", kCrashPasswordA};
  test::Practice source{dir / "b", kCrashPasswordB, {3, 8, 60}, 4};
  fs::path artifact = dir / "artifact";
  std::map<std::string, std::string> before;
  std::map<std::string, std::string> after;  // the restored practice, once seen whole
};

TEST_F(RestoreCrash, KilledAtEveryStepThenStartedAgain) {
  // The steps of one restore, in order.
  std::vector<std::string> steps;
  {
    const auto saved = test::live_files(live.targets());
    auto r = restore([&](std::string_view s) { steps.emplace_back(s); });
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(whole_practice(), "new");
    // Checked row by row once; the runs below compare bytes with it.
    after = test::live_files(live.targets());
    // Back to the previous practice for the runs below.
    put_back(saved);
    ASSERT_EQ(whole_practice(), "old");
  }
  ASSERT_GE(steps.size(), 20u);

  std::map<std::string, int> outcomes;
  for (const auto& at : steps) {
    EXPECT_EXIT(
        {
          (void)restore([&](std::string_view s) {
            if (s == at) std::_Exit(0);
          });
          std::_Exit(3);  // the step was never reached
        },
        ::testing::ExitedWithCode(0), "")
        << at;
    // The program starts again.
    auto recovered = recover_interrupted_restore(live.targets());
    ASSERT_TRUE(recovered.has_value()) << at << ": " << recovered.error();
    const std::string state = whole_practice();
    EXPECT_TRUE(state == "old" || state == "new") << "killed at " << at << ": " << state;
    ++outcomes[state];
    EXPECT_FALSE(fs::exists(rollback_dir_for(live.db_path)) && state == "new") << at;
    // A second start changes nothing more.
    auto again = recover_interrupted_restore(live.targets());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(whole_practice(), state) << at;
    if (state == "new") put_back(before);
    fs::remove_all(rollback_dir_for(live.db_path));
  }
  // Killed before the swap was whole the old practice is back; killed after,
  // the new one stays.
  EXPECT_GT(outcomes["old"], 0);
  EXPECT_GT(outcomes["new"], 0);
}

TEST_F(RestoreCrash, KilledWhileUndoingAFailedRestore) {
  const std::vector<std::string> undo_steps = {
      "undo:db", "undo:mkw", "undo:invoices", "undo:invoices:aside", "undo:invoices:in", "undo:settings"};
  for (const auto& at : undo_steps) {
    EXPECT_EXIT(
        {
          (void)restore([&](std::string_view s) {
            if (s == "swap:settings") {
              fs::remove_all(live.settings);
              fs::create_directories(live.settings / "blocker");
            }
            if (s == at) std::_Exit(0);
          });
          std::_Exit(3);
        },
        ::testing::ExitedWithCode(0), "")
        << at;
    fs::remove_all(live.settings);
    auto recovered = recover_interrupted_restore(live.targets());
    ASSERT_TRUE(recovered.has_value()) << at << ": " << recovered.error();
    EXPECT_EQ(whole_practice(), "old") << "killed at " << at;
    fs::remove_all(rollback_dir_for(live.db_path));
  }
}

}  // namespace
}  // namespace tolvarin::backup
