// The encrypted store itself: a raw 32-byte key, WAL, FTS5, and a file that is
// unreadable without the key.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "support/temp_dir.h"
#include "util/hex.h"
#include "util/random.h"

namespace {

int exec(sqlite3* db, const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }

std::string key_pragma(const std::string& hex) { return "PRAGMA key = \"x'" + hex + "'\";"; }

std::string scalar(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  std::string out = "<error>";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    auto* t = sqlite3_column_text(st, 0);
    out = t ? reinterpret_cast<const char*>(t) : "";
  }
  sqlite3_finalize(st);
  return out;
}

TEST(SqlCipherSmoke, RawKeyWalAndFts5RoundTripAndFileIsOpaqueWithoutKey) {
  tolvarin::test::TempDir dir;
  const auto path = (dir / "smoke.db3").string();
  const auto key = tolvarin::util::random_secret<32>();
  const std::string hex = tolvarin::util::to_hex(key.span());

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(exec(db, key_pragma(hex)), SQLITE_OK);
  EXPECT_EQ(scalar(db, "PRAGMA journal_mode = WAL;"), "wal");
  ASSERT_EQ(exec(db, "CREATE TABLE t(x TEXT); INSERT INTO t VALUES ('séance confidentielle');"), SQLITE_OK);
  ASSERT_EQ(exec(db, "CREATE VIRTUAL TABLE f USING fts5(body); INSERT INTO f VALUES ('anxiety follow up');"),
            SQLITE_OK);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM f WHERE f MATCH 'anxiety';"), "1");
  EXPECT_NE(scalar(db, "PRAGMA cipher_version;"), "<error>");
  ASSERT_EQ(exec(db, "PRAGMA wal_checkpoint(TRUNCATE);"), SQLITE_OK);
  sqlite3_close(db);

  // The bytes on disk carry neither the SQLite header nor the plaintext.
  std::string raw = tolvarin::test::read_file(path);
  ASSERT_GT(raw.size(), 4096u);
  EXPECT_EQ(raw.find("SQLite format 3"), std::string::npos);
  EXPECT_EQ(raw.find("confidentielle"), std::string::npos);

  // Without a key, or with another key, nothing can be read.
  for (const std::string& pragma : {std::string(), key_pragma(std::string(64, '0'))}) {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    exec(other, "PRAGMA cipher_log_level = NONE;");
    if (!pragma.empty()) exec(other, pragma);
    EXPECT_EQ(exec(other, "SELECT count(*) FROM sqlite_master;"), SQLITE_NOTADB);
    sqlite3_close(other);
  }

  // The right key opens it again.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(exec(db, key_pragma(hex)), SQLITE_OK);
  EXPECT_EQ(scalar(db, "SELECT x FROM t;"), "séance confidentielle");
  sqlite3_close(db);
}

}  // namespace
