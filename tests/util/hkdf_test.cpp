/*
 * Derives 42 bytes with HKDF-SHA256 from the same input key twice, once with salt and info and
 * once with neither, and compares each result in hex with a known answer.
 */
#include "util/hkdf.h"

#include <gtest/gtest.h>

#include "util/hex.h"

using namespace tolvarin;

// RFC 5869, appendix A, test cases 1 and 3 (SHA-256).
TEST(Hkdf, MatchesTheReferenceVectors) {
  const auto ikm = *util::from_hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  const auto salt = *util::from_hex("000102030405060708090a0b0c");
  const auto info = *util::from_hex("f0f1f2f3f4f5f6f7f8f9");
  // SHA-256 yields 32 bytes a block, so 42 bytes take two blocks, the second cut to 10.
  auto okm =
      util::hkdf_sha256(ikm, salt, std::string_view(reinterpret_cast<const char*>(info.data()), info.size()), 42);
  ASSERT_TRUE(okm.has_value());
  EXPECT_EQ(util::to_hex(okm->span()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");

  auto no_salt = util::hkdf_sha256(ikm, {}, "", 42);
  ASSERT_TRUE(no_salt.has_value());
  EXPECT_EQ(util::to_hex(no_salt->span()),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}
