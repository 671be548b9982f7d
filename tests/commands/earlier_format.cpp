#include "earlier_format.h"

#include <argon2.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <cstdint>

#include "database/migrations.h"
#include "database/open.h"
#include "database/sqlite.h"
#include "support/temp_dir.h"
#include "util/hex.h"
#include "util/random.h"

namespace tolvarin::test {

void make_earlier_format_database(const std::filesystem::path& db_path, std::string_view password) {
  // The earlier key: Argon2id v0x13, 47104 KiB, 1 pass, 1 lane, over the
  // password with the salt file's bytes, used as SQLCipher's raw key.
  const auto salt = util::random_array<16>();
  write_file(db::salt_file_path(db_path), std::string_view(reinterpret_cast<const char*>(salt.data()), salt.size()));
  std::array<std::uint8_t, 32> key{};
  ASSERT_EQ(argon2id_hash_raw(1, 47104, 1, password.data(), password.size(), salt.data(), salt.size(), key.data(),
                              key.size()),
            ARGON2_OK);

  auto conn = db::Connection::open(db_path);
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(db::configure_connection(*conn, util::to_hex(key)).has_value());
  ASSERT_TRUE(db::migrate_to_for_tests(*conn, 8).has_value());
  ASSERT_TRUE(conn->exec("INSERT INTO patient (id, first_name) VALUES ('p1', 'Élodie');").has_value());
  ASSERT_TRUE(conn->exec("PRAGMA wal_checkpoint(TRUNCATE);").has_value());
  ASSERT_TRUE(conn->exec("PRAGMA wal_autocheckpoint = 0;").has_value());
  ASSERT_TRUE(conn->exec("INSERT INTO patient (id, first_name) VALUES ('p2', 'Marc');").has_value());
  ASSERT_TRUE(conn->exec("INSERT INTO patient (id, first_name) VALUES ('p3', 'Zoé');").has_value());
  // Closing would fold the log into the file; a crash does not.
  ASSERT_EQ(sqlite3_db_config(conn->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
}

}  // namespace tolvarin::test
