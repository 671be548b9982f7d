// The one-time conversion of an earlier-format database, through the real
// unlock: a plain conversion, and a conversion cut short by a crash between
// any two of its steps (and an undo cut short in turn), each finished or
// undone at the next unlock with every row still there.
#include "earlier_format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "database/legacy.h"
#include "database/master_key.h"
#include "database/migrations.h"
#include "database/open.h"
#include "database/pool.h"
#include "database/side_files.h"
#include "lifecycle_fixture.h"
#include "support/log_capture.h"

using namespace tolvarin;
using db::ConversionStep;
using test::LifecycleTest;
using ::testing::ElementsAreArray;

namespace {

constexpr const char* kEarlierFormatPassword = "ancien mot de passe";

bool present(const std::filesystem::path& p) { return db::exists_quietly(p); }

// What a finished conversion leaves: the master-key file and the database,
// nothing of the earlier format or of the conversion.
void expect_converted(const std::filesystem::path& db_path) {
  EXPECT_TRUE(present(db::master_key_path(db_path)));
  EXPECT_FALSE(present(db::salt_file_path(db_path)));
  EXPECT_FALSE(present(db::migration_marker_path(db_path)));
  EXPECT_FALSE(present(db::conversion_copy_path(db_path)));
  EXPECT_FALSE(present(std::filesystem::path(db_path.string() + ".bak.tmp")));
}

}  // namespace

class EarlierFormat : public LifecycleTest {};

TEST_F(EarlierFormat, FirstUnlockConvertsInPlaceWithEveryRow) {
  test::make_earlier_format_database(db_path, kEarlierFormatPassword);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(test::shown(call("check_database_state")), R"("ready")");

  // A wrong password writes nothing: the conversion starts only once the
  // earlier key has opened the file.
  EXPECT_EQ(rejection("unlock_database", {{"password", "pas le bon"}}), "invalid master password");
  EXPECT_FALSE(present(db::migration_marker_path(db_path)));
  EXPECT_FALSE(present(db::master_key_path(db_path)));
  EXPECT_TRUE(present(db::salt_file_path(db_path)));

  test::LogCapture logs;
  ASSERT_EQ(test::shown(call("unlock_database", {{"password", kEarlierFormatPassword}})), "null");
  EXPECT_TRUE(logs.contains("running master key migration"));
  EXPECT_TRUE(logs.contains("migration complete"));
  expect_converted(db_path);
  EXPECT_THAT(patient_names(), ElementsAreArray(test::kEarlierFormatPatients));
  {
    auto db = open_database();
    auto conn = db::pooled_connection(db);
    ASSERT_TRUE(conn.has_value());
    EXPECT_EQ(db::schema_version(conn->get()), db::kSchemaVersion);
  }

  // From now on the password opens the master-key file.
  ASSERT_EQ(test::shown(call("lock_database")), "null");
  EXPECT_EQ(rejection("unlock_database", {{"password", "pas le bon"}}), "invalid master password");
  ASSERT_EQ(test::shown(call("unlock_database", {{"password", kEarlierFormatPassword}})), "null");
  EXPECT_THAT(patient_names(), ElementsAreArray(test::kEarlierFormatPatients));
}

TEST_F(EarlierFormat, WithoutAnyKeyFileTheSaltFailureIsReportedAsItIs) {
  test::write_file(db_path, std::string(8192, 'x'));
  test::LogCapture logs;
  const std::string text = rejection("unlock_database", {{"password", kEarlierFormatPassword}});
  EXPECT_THAT(text, ::testing::StartsWith("cannot read .salt: "));
  ASSERT_EQ(logs.with_message("unlock_database failed").size(), 1u);
  auto reports = logs.with_message("db.unlock.failed");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].level, log::Level::Error);
}

TEST(MigrationMarker, ReadsItsThreeTextsAndTreatsAnythingElseAsAbsent) {
  test::TempDir dir;
  const auto db_path = dir / "quenterra.db3";
  test::LogCapture logs;
  EXPECT_EQ(db::read_migration_marker(db_path), db::MigrationMarkerState::Absent);
  EXPECT_TRUE(logs.events().empty());
  const std::map<std::string, db::MigrationMarkerState> cases = {
      {"started", db::MigrationMarkerState::Started},       {"rekey_done", db::MigrationMarkerState::RekeyDone},
      {"committed\n", db::MigrationMarkerState::Committed}, {"  committed \r\n", db::MigrationMarkerState::Committed},
      {"done", db::MigrationMarkerState::Absent},           {"", db::MigrationMarkerState::Absent},
  };
  for (const auto& [text, state] : cases) {
    test::write_file(db::migration_marker_path(db_path), text);
    EXPECT_EQ(db::read_migration_marker(db_path), state) << text;
  }
  EXPECT_EQ(logs.with_message("unknown migration marker text — treating as Absent").size(), 2u);
  test::write_file(db::migration_marker_path(db_path), "\xff\xfe");
  EXPECT_EQ(db::read_migration_marker(db_path), db::MigrationMarkerState::Absent);
  EXPECT_TRUE(logs.contains("failed to read migration marker — treating as Absent"));

  for (auto state :
       {db::MigrationMarkerState::Started, db::MigrationMarkerState::RekeyDone, db::MigrationMarkerState::Committed}) {
    ASSERT_TRUE(db::write_migration_marker(db_path, state).has_value());
    EXPECT_EQ(db::read_migration_marker(db_path), state);
  }
}

TEST(MigrationRollback, WithoutACopyRemovesTheMarkerAndAnyMasterKeyFile) {
  test::TempDir dir;
  const auto db_path = dir / "quenterra.db3";
  test::write_file(db_path, "earlier-format file");
  test::write_file(db::wal_path(db_path), "its own log");
  test::write_file(db::salt_file_path(db_path), "0123456789abcdef");
  test::write_file(db::master_key_path(db_path), std::string(96, 'k'));
  ASSERT_TRUE(db::write_migration_marker(db_path, db::MigrationMarkerState::Started).has_value());

  ASSERT_TRUE(db::rollback_migration(db_path).has_value());
  EXPECT_FALSE(present(db::migration_marker_path(db_path)));
  EXPECT_FALSE(present(db::master_key_path(db_path)));
  // The conversion never touched the file without having copied it first, so
  // the file, its log and the salt stay as they were.
  EXPECT_EQ(test::read_file(db_path), "earlier-format file");
  EXPECT_EQ(test::read_file(db::wal_path(db_path)), "its own log");
  EXPECT_TRUE(present(db::salt_file_path(db_path)));
}

// ---------------------------------------------------------------------------
// Crashes. The conversion runs in a child process that stops dead (no
// destructors, no checkpoint on close) right after a given step, exactly as a
// crash or a power cut would leave the files. All children run before the
// parent starts any thread of its own; the next unlock then runs in the
// parent through the real command.

namespace {

[[noreturn]] void crash() { std::_Exit(0); }

db::ConversionHooks crash_after(ConversionStep step) {
  return db::ConversionHooks{[step](ConversionStep reached) {
    if (reached == step) crash();
  }};
}

void convert_until_crash(const std::filesystem::path& db_path, ConversionStep step) {
  auto legacy = db::open_legacy_database(db_path, kEarlierFormatPassword);
  if (!legacy) std::_Exit(3);
  (void)db::run_migration(db_path, kEarlierFormatPassword, *legacy, crash_after(step));
  std::_Exit(4);  // the step was never reached
}

void resume_until_crash(const std::filesystem::path& db_path, ConversionStep step) {
  (void)db::resume_migration(db_path, crash_after(step));
  std::_Exit(4);
}

struct CrashCase {
  const char* name;
  ConversionStep conversion_crash;
  // When set, the next attempt (an undo) crashes as well, after this step.
  std::optional<ConversionStep> undo_crash;
  bool rolled_back;  // the next unlock finds the attempt unfinished and undoes it
  bool converted;    // the next unlock then converts the earlier format (again)
};

const CrashCase kCrashCases[] = {
    {"after the 'started' marker", ConversionStep::Started, std::nullopt, true, true},
    {"after the copy", ConversionStep::BackedUp, std::nullopt, true, true},
    {"after the re-keying", ConversionStep::Rekeyed, std::nullopt, true, true},
    {"after the 'rekey_done' marker", ConversionStep::RekeyDone, std::nullopt, true, true},
    {"after the master-key file", ConversionStep::MasterKeyWritten, std::nullopt, false, false},
    {"after the 'committed' marker", ConversionStep::Committed, std::nullopt, false, false},
    {"after the clean-up removed the copy", ConversionStep::FinalizeBackupRemoved, std::nullopt, false, false},
    {"after the clean-up removed the salt", ConversionStep::FinalizeSaltRemoved, std::nullopt, false, false},
    {"after the clean-up removed the marker", ConversionStep::FinalizeMarkerRemoved, std::nullopt, false, false},
    {"undo: after the log was removed", ConversionStep::Rekeyed, ConversionStep::RollbackJournalRemoved, true, true},
    {"undo: after the copy went back", ConversionStep::Rekeyed, ConversionStep::RollbackRestored, true, true},
    {"undo: after the copy was removed", ConversionStep::Rekeyed, ConversionStep::RollbackBackupRemoved, true, true},
    {"undo: after the marker was removed", ConversionStep::Rekeyed, ConversionStep::RollbackMarkerRemoved, false, true},
    {"undo: after the master-key file was removed", ConversionStep::RekeyDone, ConversionStep::RollbackMasterKeyRemoved,
     false, true},
};

}  // namespace

TEST(EarlierFormatDeathTest, AConversionCutShortAtAnyStepIsFinishedOrUndoneWithoutLoss) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::size_t n = std::size(kCrashCases);
  std::vector<std::unique_ptr<test::TempDir>> dirs;

  // Phase 1, single-threaded: build each earlier-format database and crash
  // its conversion.
  for (const CrashCase& c : kCrashCases) {
    SCOPED_TRACE(c.name);
    dirs.push_back(std::make_unique<test::TempDir>());
    const auto db_path = *dirs.back() / "quenterra.db3";
    test::make_earlier_format_database(db_path, kEarlierFormatPassword);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_EXIT(convert_until_crash(db_path, c.conversion_crash), ::testing::ExitedWithCode(0), ::testing::_);
    if (c.conversion_crash == ConversionStep::Rekeyed) {
      // The re-encrypted pages sit in the log beside the untouched file: the
      // undo must not let them be replayed over the restored copy.
      ASSERT_TRUE(present(db::wal_path(db_path)));
      EXPECT_GT(std::filesystem::file_size(db::wal_path(db_path)), 0u);
    }
    if (c.undo_crash) {
      EXPECT_EXIT(resume_until_crash(db_path, *c.undo_crash), ::testing::ExitedWithCode(0), ::testing::_);
    }
  }

  // Phase 2: the next unlock, through the real command, in each folder.
  for (std::size_t i = 0; i < n; ++i) {
    const CrashCase& c = kCrashCases[i];
    SCOPED_TRACE(c.name);
    test::CommandHarness t(dirs[i]->path() / "quenterra.db3");

    test::LogCapture logs;
    ASSERT_EQ(test::shown(t.call("unlock_database", {{"password", kEarlierFormatPassword}})), "null");
    EXPECT_EQ(logs.contains("migration rolled back — will retry migration on this login"), c.rolled_back);
    EXPECT_EQ(logs.contains("running master key migration"), c.converted);
    expect_converted(t.db_path);
    EXPECT_THAT(t.patient_names(), ElementsAreArray(test::kEarlierFormatPatients));

    ASSERT_EQ(test::shown(t.call("lock_database")), "null");
    EXPECT_EQ(t.rejection("unlock_database", {{"password", "pas le bon"}}), "invalid master password");
    ASSERT_EQ(test::shown(t.call("unlock_database", {{"password", kEarlierFormatPassword}})), "null");
    EXPECT_THAT(t.patient_names(), ElementsAreArray(test::kEarlierFormatPatients));
  }
}
