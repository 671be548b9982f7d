// The register of local backup files.
#include "services/backup/records.h"

#include <gtest/gtest.h>

#include "support/practice_db.h"

namespace tolvarin::backup {
namespace {

// The location is built from the id, so the tests can foretell which paths pruning returns.
BackupRecord record(const std::string& id, const std::string& kind, std::int64_t created_at) {
  return BackupRecord{id,          kind,    created_at, 100, std::string(64, 'a'), std::string("/b/").append(id),
                      "scheduled", "0.3.2", 36};
}

TEST(BackupRecords, PruningKeepsTheNewestManagedAndLeavesPortableAlone) {
  test::PracticeDb db;
  auto conn = db.connection();
  // Ids and creation times rise together: m1 is the oldest and m9 the newest.
  for (int i = 1; i <= 9; ++i) {
    std::string id = "m";
    id += std::to_string(i);
    ASSERT_TRUE(insert_backup_record(conn.get(), record(id, "managed", i)));
  }
  // Older than all the managed ones, so pruning by age alone would take it first.
  ASSERT_TRUE(insert_backup_record(conn.get(), record("p1", "portable", 0)));
  EXPECT_EQ(*count_managed_backups(conn.get()), 9);
  // Of nine, the seven newest stay (m3 to m9); the locations of the removed rows come back, newest
  // first.
  EXPECT_EQ(*prune_managed_backups(conn.get(), 7), (std::vector<std::string>{"/b/m2", "/b/m1"}));
  EXPECT_EQ(*prune_managed_backups(conn.get(), 7), std::vector<std::string>{});
  auto listed = list_backup_records(conn.get());
  ASSERT_TRUE(listed.has_value());
  // Seven managed records and the portable one.
  ASSERT_EQ(listed->size(), 8u);
  EXPECT_EQ(listed->front().id, "m9");
  EXPECT_EQ(listed->back().id, "p1");
  // Keeping 0 is allowed and removes all the managed records that are left.
  EXPECT_EQ(prune_managed_backups(conn.get(), 0)->size(), 7u);
  EXPECT_EQ(*count_managed_backups(conn.get()), 0);
  EXPECT_TRUE(get_backup_record(conn.get(), "p1")->has_value());
}

TEST(BackupRecords, UnknownIdsAreNoErrorButMistypedRowsAre) {
  test::PracticeDb db;
  auto conn = db.connection();
  EXPECT_FALSE(get_backup_record(conn.get(), "nope")->has_value());
  EXPECT_TRUE(delete_backup_record(conn.get(), "nope").has_value());
  ASSERT_TRUE(insert_backup_record(conn.get(), record("x", "managed", 1)));
  // An id already in the register is refused as a database error, not overwritten.
  EXPECT_EQ(insert_backup_record(conn.get(), record("x", "managed", 2)).error().kind(), CommandError::Kind::Database);
  // SQLite stores 1.5 as a real even in an integer column. The readers refuse the row instead of
  // rounding it, and one such row fails the whole list.
  ASSERT_TRUE(conn->execute("UPDATE backup_records SET created_at = 1.5 WHERE id = 'x'").has_value());
  EXPECT_EQ(get_backup_record(conn.get(), "x").error().kind(), CommandError::Kind::Database);
  EXPECT_EQ(list_backup_records(conn.get()).error().kind(), CommandError::Kind::Database);
}

TEST(BackupRecords, AListedRecordHasItsTenMembersInOrder) {
  // The tenth member, present, comes from the second argument and not from the record. Order
  // counts: sorted keys would put app_version first and fail.
  const auto j = json::encode(listed(record("r", "portable", 5), true));
  std::vector<std::string> names;
  for (auto it = j.begin(); it != j.end(); ++it) names.push_back(it.key());
  EXPECT_EQ(names, (std::vector<std::string>{"id", "kind", "created_at", "size_bytes", "sha256", "location", "reason",
                                             "app_version", "db_schema_version", "present"}));
}

}  // namespace
}  // namespace tolvarin::backup
