// The purpose keys derived from the master key: stable for one master key,
// distinct between purposes and between master keys.
#include <gtest/gtest.h>

#include <cctype>

#include "services/backup/key_derivation.h"
#include "support/filled_key.h"

using namespace tolvarin;

namespace {

using test::key_of;

}  // namespace

// Each comparison changes one input at a time, so a failure points to the input that was ignored
// or the derivation that is not stable.
TEST(BackupKeys, AreStableForOneMasterKeyAndDistinctOtherwise) {
  const util::Key32 master = key_of(0x42);
  const util::Key32 salt = backup::derive_backup_salt(master);
  // The master is built afresh, so equality depends on its bytes and not on the object.
  EXPECT_EQ(salt, backup::derive_backup_salt(key_of(0x42)));
  EXPECT_NE(salt, backup::derive_backup_salt(key_of(0x43)));
  EXPECT_NE(salt, master);

  auto key = backup::derive_backup_key_from_salt(master, salt);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, *backup::derive_backup_key_from_salt(master, salt));
  // Same master with another salt: the salt alone must change the key.
  EXPECT_NE(*key, *backup::derive_backup_key_from_salt(master, key_of(0)));
  EXPECT_NE(*key, salt);

  const util::SecretBytes transport = backup::derive_transport_db_key(master);
  ASSERT_EQ(transport.size(), 64u);
  // Uppercase digits fail here. The cast matters because isdigit is undefined for a negative char.
  for (char c : transport.view()) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'));
  EXPECT_EQ(transport.view(), backup::derive_transport_db_key(key_of(0x42)).view());
  EXPECT_NE(transport.view(), backup::derive_transport_db_key(key_of(0x43)).view());
}
