// Putting a staged backup in place of the live files: what is saved, what is
// put back when a step fails, and the truth when putting back fails too.
#include "services/backup/rollback.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>

#include "backup_fixture.h"
#include "database/side_files.h"

namespace tolvarin::backup {
namespace {
namespace fs = std::filesystem;

// A staged backup: a database file, invoices and settings.
fs::path stage(const fs::path& at, bool with_invoices = true) {
  fs::create_directories(at / "db");
  test::write_file(at / "db" / "quenterra.db3", "staged database");
  if (with_invoices) {
    fs::create_directories(at / "files" / "invoices" / "2026");
    test::write_file(at / "files" / "invoices" / "2026" / "F-9.pdf", "staged invoice");
  }
  fs::create_directories(at / "config");
  test::write_file(at / "config" / "invoice_setting.json", "{\"staged\":true}");
  return at;
}

const std::vector<std::uint8_t> kNewKeyFile(96, 0x42);

// A live installation with plain files standing for the practice.
struct Live {
  explicit Live(const fs::path& root)
      : targets{root / "data" / "quenterra.db3", root / "data" / "quenterra.db3.mkw", root / "home" / "invoices",
                root / "data" / "invoice_setting.json"} {
    fs::create_directories(targets.db_path.parent_path());
    fs::create_directories(targets.invoices_dir / "2025");
    test::write_file(targets.db_path, "live database");
    test::write_file(db::wal_path(targets.db_path), "live log");
    test::write_file(db::shm_path(targets.db_path), "live index");
    test::write_file(targets.mkw_path, "live key file");
    test::write_file(targets.invoices_dir / "2025" / "F-1.pdf", "live invoice");
    test::write_file(targets.invoices_dir / "only-live.pdf", "not in the backup");
    test::write_file(targets.invoice_settings_path, "{\"live\":true}");
  }
  RestoreTargets targets;
};

// A folder standing where a file should be written makes that write fail.
void block(const fs::path& file) {
  fs::remove_all(file);
  fs::create_directories(file / "blocker");
}
void unblock(const fs::path& file) { fs::remove_all(file); }

TEST(LiveReplacement, TheBackupReplacesEverythingAndTheLogOfTheOldDatabaseGoes) {
  test::TempDir dir;
  Live live(dir / "live");
  auto r = restore_rollback(stage(dir / "staging"), kNewKeyFile, live.targets);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(test::read_file(live.targets.db_path), "staged database");
  EXPECT_FALSE(fs::exists(db::wal_path(live.targets.db_path)));
  EXPECT_FALSE(fs::exists(db::shm_path(live.targets.db_path)));
  EXPECT_EQ(test::read_file(live.targets.mkw_path), std::string(96, 0x42));
  EXPECT_EQ(test::read_file(live.targets.invoices_dir / "2026" / "F-9.pdf"), "staged invoice");
  EXPECT_FALSE(fs::exists(live.targets.invoices_dir / "only-live.pdf"));
  EXPECT_EQ(test::read_file(live.targets.invoice_settings_path), "{\"staged\":true}");
  EXPECT_FALSE(fs::exists(rollback_dir_for(live.targets.db_path)));
  EXPECT_EQ(rollback_dir_for(live.targets.db_path), dir / "live" / "data" / "quenterra.restore_rollback");
}

TEST(LiveReplacement, AFreshInstallationGetsTheBackupAndItsFolders) {
  test::TempDir dir;
  const RestoreTargets targets{dir / "new" / "data" / "quenterra.db3", dir / "new" / "data" / "quenterra.db3.mkw",
                               dir / "home" / "invoices", dir / "new" / "data" / "invoice_setting.json"};
  auto r = restore_rollback(stage(dir / "staging"), kNewKeyFile, targets);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(test::read_file(targets.db_path), "staged database");
  EXPECT_TRUE(fs::exists(targets.invoices_dir / "2026" / "F-9.pdf"));
}

TEST(LiveReplacement, ABackupWithoutInvoicesLeavesTheLiveInvoicesAlone) {
  test::TempDir dir;
  Live live(dir / "live");
  ASSERT_TRUE(restore_rollback(stage(dir / "staging", false), kNewKeyFile, live.targets).has_value());
  EXPECT_EQ(test::read_file(live.targets.invoices_dir / "only-live.pdf"), "not in the backup");
}

TEST(LiveReplacement, AFailedStepPutsEveryPreviousFileBackLogIncluded) {
  test::TempDir dir;
  Live live(dir / "live");
  const auto before = test::live_files(live.targets);
  SwapOptions options;
  options.at_step = [&](std::string_view step) {
    if (step == "swap:settings") block(live.targets.invoice_settings_path);
    if (step == "undo:settings") unblock(live.targets.invoice_settings_path);
  };
  auto r = restore_rollback(stage(dir / "staging"), kNewKeyFile, live.targets, options);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("restauration échouée (rollback effectué): copy '")) << r.error();
  EXPECT_EQ(test::live_files(live.targets), before);
  // Kept until the next restore, which drops it before saving anything.
  EXPECT_TRUE(fs::exists(rollback_dir_for(live.targets.db_path)));
  EXPECT_EQ(recover_interrupted_restore(live.targets), RecoveryOutcome::Nothing);
  ASSERT_TRUE(restore_rollback(stage(dir / "staging2"), kNewKeyFile, live.targets).has_value());
  EXPECT_FALSE(fs::exists(rollback_dir_for(live.targets.db_path)));
}

TEST(LiveReplacement, WhatDidNotExistBeforeIsGoneAfterAnUndo) {
  test::TempDir dir;
  const RestoreTargets targets{dir / "data" / "quenterra.db3", dir / "data" / "quenterra.db3.mkw",
                               dir / "home" / "invoices", dir / "data" / "invoice_setting.json"};
  SwapOptions options;
  options.at_step = [&](std::string_view step) {
    if (step == "swap:settings") block(targets.invoice_settings_path);
    if (step == "undo:settings") unblock(targets.invoice_settings_path);
  };
  ASSERT_FALSE(restore_rollback(stage(dir / "staging"), kNewKeyFile, targets, options).has_value());
  // A database without its key file, or a backup's invoices beside no
  // practice, would be half of one.
  EXPECT_FALSE(fs::exists(targets.db_path));
  EXPECT_FALSE(fs::exists(targets.mkw_path));
  EXPECT_FALSE(fs::exists(targets.invoices_dir));
  EXPECT_FALSE(fs::exists(targets.invoice_settings_path));
}

TEST(LiveReplacement, AFailedPutBackSaysSoKeepsTheOnlyGoodCopyAndTheNextStartFinishesIt) {
  test::TempDir dir;
  Live live(dir / "live");
  const auto before = test::live_files(live.targets);
  SwapOptions options;
  options.at_step = [&](std::string_view step) {
    if (step == "swap:settings") block(live.targets.invoice_settings_path);
    if (step == "undo:mkw") block(live.targets.mkw_path);
  };
  auto r = restore_rollback(stage(dir / "staging"), kNewKeyFile, live.targets, options);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("restauration échouée et remise en place incomplète: copy '")) << r.error();
  EXPECT_NE(r.error().find("remise en place: write .mkw: "), std::string::npos) << r.error();
  EXPECT_NE(r.error().find(rollback_dir_for(live.targets.db_path).string()), std::string::npos) << r.error();
  EXPECT_TRUE(restore_left_unfinished(live.targets.db_path));

  // Still impossible: the start says so and keeps everything.
  EXPECT_FALSE(recover_interrupted_restore(live.targets).has_value());
  EXPECT_TRUE(restore_left_unfinished(live.targets.db_path));

  // A later restore that fails too puts back the original practice, not the
  // mix the failed undo left: the folder was its rollback.
  unblock(live.targets.mkw_path);
  unblock(live.targets.invoice_settings_path);
  SwapOptions failing;
  failing.at_step = [&](std::string_view step) {
    if (step == "swap:settings") block(live.targets.invoice_settings_path);
    if (step == "undo:settings") unblock(live.targets.invoice_settings_path);
  };
  ASSERT_FALSE(restore_rollback(stage(dir / "staging2"), kNewKeyFile, live.targets, failing).has_value());
  EXPECT_EQ(test::live_files(live.targets), before);

  // A successful one finally drops it.
  ASSERT_TRUE(restore_rollback(stage(dir / "staging3"), kNewKeyFile, live.targets).has_value());
  EXPECT_FALSE(fs::exists(rollback_dir_for(live.targets.db_path)));
}

// The system refuses to move a folder (a viewer holding one of its PDFs on
// some systems, an immutable folder): here a folder that is not empty already
// stands where it would go.
void refuse_moves_to(const fs::path& destination) { fs::create_directories(destination / "held"); }

TEST(LiveReplacement, AnInvoicesFolderThatCannotMoveIsStillThePreviousOne) {
  test::TempDir dir;
  Live live(dir / "live");
  const auto before = test::live_files(live.targets);
  const fs::path aside = live.targets.invoices_dir.string() + ".restore-old";
  SwapOptions options;
  options.at_step = [&](std::string_view step) {
    if (step.ends_with("invoices:aside")) refuse_moves_to(aside);
  };
  auto r = restore_rollback(stage(dir / "staging"), kNewKeyFile, live.targets, options);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("restauration échouée (rollback effectué): remove live invoices: ")) << r.error();
  EXPECT_EQ(test::live_files(live.targets), before);
  // The backup's copy made beside it is gone; the unlock may open the
  // practice, now and after a restart.
  EXPECT_FALSE(fs::exists(live.targets.invoices_dir.string() + ".restore-new"));
  EXPECT_FALSE(restore_left_unfinished(live.targets.db_path));
  EXPECT_EQ(recover_interrupted_restore(live.targets), RecoveryOutcome::Nothing);
  EXPECT_EQ(test::live_files(live.targets), before);
}

TEST(LiveReplacement, AnUndoThatCannotPutTheInvoicesBackOpensThePracticeAndSaysWhereTheyWait) {
  test::TempDir dir;
  Live live(dir / "live");
  const auto before = test::live_files(live.targets);
  const fs::path& invoices = live.targets.invoices_dir;
  const fs::path aside = invoices.string() + ".restore-old";
  SwapOptions options;
  options.at_step = [&](std::string_view step) {
    if (step == "swap:settings") block(live.targets.invoice_settings_path);
    if (step == "undo:invoices:in") refuse_moves_to(invoices);
    if (step == "undo:settings") unblock(live.targets.invoice_settings_path);
  };
  auto r = restore_rollback(stage(dir / "staging"), kNewKeyFile, live.targets, options);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("restauration échouée: copy '")) << r.error();
  EXPECT_NE(r.error().find("base et clé remises en place"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find(aside.string()), std::string::npos) << r.error();
  EXPECT_FALSE(restore_left_unfinished(live.targets.db_path));
  auto now = test::live_files(live.targets);
  for (const char* kept : {"db", "db-wal", "db-shm", "mkw", "settings"}) EXPECT_EQ(now[kept], before.at(kept)) << kept;
  EXPECT_EQ(test::read_file(aside / "2025" / "F-1.pdf"), "live invoice");

  // The practice was opened and invoiced meanwhile: the start removes
  // nothing live, and no other restore starts over what waits.
  test::write_file(invoices / "F-2.pdf", "made since");
  EXPECT_EQ(recover_interrupted_restore(live.targets), RecoveryOutcome::PartlyUndone);
  EXPECT_EQ(test::read_file(invoices / "F-2.pdf"), "made since");
  auto again = restore_rollback(stage(dir / "staging2"), kNewKeyFile, live.targets);
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().find(rollback_dir_for(live.targets.db_path).string()), std::string::npos) << again.error();

  // Once the folder in the way is moved off, the next start puts the
  // previous invoices back.
  fs::rename(invoices, dir / "moved-off");
  EXPECT_EQ(recover_interrupted_restore(live.targets), RecoveryOutcome::Undone);
  EXPECT_EQ(test::live_files(live.targets), before);
  EXPECT_FALSE(fs::exists(aside));
}

// What earlier restores left is removed at the next try: what the record
// lists (places and the digits a leftover was set aside with, never paths)
// and what stands under a restore's fixed names while no restore needs them.
// A record entry that would name anything else is dropped.
TEST(LiveReplacement, LeftoversAreRemovedAndTheRecordNamesNothingElse) {
  test::TempDir dir;
  Live live(dir / "live");
  const auto before = test::live_files(live.targets);
  const std::string invoices = live.targets.invoices_dir.string();
  const fs::path outside = dir / "live" / "home" / "outside";
  const fs::path odd = invoices + ".restore-old-ABCDEF0123456789";
  struct Planted {
    fs::path path;
    bool removed;
  };
  const std::vector<Planted> planted = {
      {invoices + ".restore-old-0123456789abcdef", true},
      {rollback_dir_for(live.targets.db_path).string() + "-fedcba9876543210", true},
      {invoices + ".restore-new", true},
      {live.targets.db_path.string() + ".restore-tmp", true},
      {outside, false},
      {odd, false},
  };
  for (const auto& p : planted) {
    fs::create_directories(p.path / "2025");
    test::write_file(p.path / "2025" / "F-0.pdf", "replaced practice");
  }
  const fs::path record = leftovers_record_for(live.targets.db_path);
  test::write_file(record, R"({"leftovers": [
      {"place": "invoices_old", "aside": "0123456789abcdef"},
      {"place": "restore_rollback", "aside": "fedcba9876543210"},
      {"place": "invoices_old", "aside": "/../../outside"},
      {"place": "invoices_old", "aside": "ABCDEF0123456789"},
      {"place": "../outside", "aside": ""}]})");

  EXPECT_EQ(retry_restore_leftovers(live.targets), std::vector<fs::path>{});
  for (const auto& p : planted) EXPECT_EQ(fs::exists(p.path), !p.removed) << p.path;
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(test::live_files(live.targets), before);
}

// The program started from another working folder.
struct WorkingFolder {
  explicit WorkingFolder(const fs::path& to) : before(fs::current_path()) {
    fs::create_directories(to);
    fs::current_path(to);
  }
  ~WorkingFolder() { fs::current_path(before); }
  fs::path before;
};

// A rollback folder as a restore cut short leaves it: the previous practice
// saved in it, and `state` as its state file.
fs::path rollback_folder_holding_the_previous_practice(const Live& live, std::string_view state) {
  const fs::path folder = rollback_dir_for(live.targets.db_path);
  fs::create_directories(folder / "invoices" / "2025");
  test::write_file(folder / "quenterra.db3", "previous database");
  test::write_file(folder / "mkw", "previous key file");
  test::write_file(folder / "invoices" / "2025" / "F-1.pdf", "previous invoice");
  test::write_file(folder / "restore-state.json", state);
  return folder;
}

// What a restore complete but for its last steps removes is the master key's
// own files, named by what they are (or, as earlier versions wrote the state,
// by the very path each has here): nothing else a state file names, be it
// the practitioner's document, folder, or a path relative to wherever the
// program was started.
TEST(LiveReplacement, ACompleteRestoreCutShortRemovesOnlyTheKeysOwnFiles) {
  test::TempDir dir;
  Live live(dir / "live");
  WorkingFolder working(dir / "started-here");
  const fs::path data = live.targets.db_path.parent_path();
  const KeyBoundFiles key_bound{data / "quenterra.db3.rcv", data / "quenterra.db3.bkm",
                                data / "keys" / "practitioner_signing.key", data / "keys" / "practitioner_signing.pub"};
  const fs::path documents = dir / "live" / "home" / "Documents";
  const std::vector<fs::path> others = {documents / "keep.txt",
                                        documents / "sub" / "notes.txt",
                                        dir / "live" / "home" / "outside.txt",
                                        dir / "started-here" / "outside.txt",
                                        key_bound.signing_key,
                                        key_bound.signing_public};
  for (const auto& p : others) {
    fs::create_directories(p.parent_path());
    test::write_file(p, "kept");
  }
  test::write_file(key_bound.recovery_file, "stale recovery");
  test::write_file(key_bound.metadata_file, "stale metadata");
  const auto before = test::live_files(live.targets);
  const nlohmann::json state = {
      {"phase", "swapped"},
      {"remove_when_done",
       {(documents / "keep.txt").string(), (documents / "sub").string(), "outside.txt", "../live/home/outside.txt",
        "recovery_file", key_bound.metadata_file.string(), "signing_key/../../Documents/keep.txt", "", 7}}};
  const fs::path folder = rollback_folder_holding_the_previous_practice(live, state.dump());

  EXPECT_EQ(recover_interrupted_restore(live.targets, key_bound), RecoveryOutcome::Finished);
  EXPECT_FALSE(fs::exists(key_bound.recovery_file));
  EXPECT_FALSE(fs::exists(key_bound.metadata_file));
  for (const auto& p : others) EXPECT_EQ(test::read_file(p), "kept") << p;
  EXPECT_EQ(test::live_files(live.targets), before);
  EXPECT_FALSE(fs::exists(folder));
}

fs::path kept_folder_beside(const fs::path& db_path) {
  for (const auto& e : fs::directory_iterator(db_path.parent_path())) {
    if (e.path().filename().string().starts_with("quenterra.restore_kept-")) return e.path();
  }
  return {};
}

// A state file that says nothing usable tells nothing of what the folder
// holds (perhaps the only copy of the previous practice): the start keeps
// every file where it is and says so; the next restore moves the folder
// whole out of the way, says where, and goes no further; the one after goes
// on and leaves that folder alone.
TEST(LiveReplacement, AnUnreadableStateLosesNothingAndTheNextRestoreSaysWhereItsFilesAre) {
  struct Case {
    const char* what;
    std::string state;  // empty: a folder, or a FIFO, stands there
    mode_t special = 0;
  };
  const Case cases[] = {
      {"cut short", R"({"phase": "sav)"},
      {"of an unknown phase", R"({"phase": "rolling-forward"})"},
      {"without a phase", R"({"had": {"db": true}})"},
      {"larger than any state", R"({"phase": "saved", "pad": ")" + std::string(70 * 1024, ' ') + "\"}"},
      {"a folder", "", S_IFDIR},
      {"a FIFO", "", S_IFIFO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    Live live(dir / "live");
    const auto before = test::live_files(live.targets);
    const fs::path folder = rollback_folder_holding_the_previous_practice(live, c.state);
    const fs::path state_file = folder / "restore-state.json";
    if (c.special == S_IFDIR) {
      fs::remove(state_file);
      fs::create_directory(state_file);
    } else if (c.special == S_IFIFO) {
      fs::remove(state_file);
      ASSERT_EQ(::mkfifo(state_file.c_str(), 0600), 0);
    }

    auto started = recover_interrupted_restore(live.targets);
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(started.error().starts_with("l'état d'une restauration interrompue est illisible ("))
        << started.error();
    EXPECT_NE(started.error().find(folder.string()), std::string::npos) << started.error();
    EXPECT_TRUE(retry_restore_leftovers(live.targets).empty());
    EXPECT_EQ(test::read_file(folder / "quenterra.db3"), "previous database");
    EXPECT_EQ(test::live_files(live.targets), before);

    auto refused = restore_rollback(stage(dir / "staging"), kNewKeyFile, live.targets);
    ASSERT_FALSE(refused.has_value());
    const fs::path kept = kept_folder_beside(live.targets.db_path);
    ASSERT_FALSE(kept.empty());
    EXPECT_NE(refused.error().find("'" + kept.string() + "'"), std::string::npos) << refused.error();
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
    EXPECT_EQ(test::live_files(live.targets), before);

    ASSERT_TRUE(restore_rollback(stage(dir / "staging2"), kNewKeyFile, live.targets).has_value());
    EXPECT_EQ(test::read_file(live.targets.db_path), "staged database");
    EXPECT_EQ(test::read_file(kept / "quenterra.db3"), "previous database");
    EXPECT_EQ(test::read_file(kept / "mkw"), "previous key file");
    EXPECT_EQ(test::read_file(kept / "invoices" / "2025" / "F-1.pdf"), "previous invoice");
  }
}

TEST(FolderCopy, LinksInsideAreSkippedSoALoopEndsAndTheFolderItselfMayBeALink) {
  test::TempDir dir;
  fs::create_directories(dir / "real" / "sub");
  test::write_file(dir / "real" / "sub" / "F-1.pdf", "facture");
  fs::create_directory_symlink(dir / "real", dir / "real" / "sub" / "loop");
  fs::create_symlink("/etc/passwd", dir / "real" / "outside");
  ASSERT_EQ(::mkfifo((dir / "real" / "pipe").c_str(), 0600), 0);
  fs::create_directory_symlink(dir / "real", dir / "invoices");

  auto r = copy_dir_recursive(dir / "invoices", dir / "copy");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(test::read_file(dir / "copy" / "sub" / "F-1.pdf"), "facture");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "copy" / "sub" / "loop")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "copy" / "outside")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "copy" / "pipe")));
}

}  // namespace
}  // namespace tolvarin::backup
