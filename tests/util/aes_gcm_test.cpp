/*
 * Checks AES-256-GCM sealing against a published vector, then checks that opening depends on every
 * input, and lastly that sealing in pieces equals sealing in one go. The vector pins the actual
 * output; the other tests use random keys and compare the functions with one another. A sealed
 * text is the ciphertext followed by its tag, a layout the size checks and the truncated input
 * rely on.
 */
#include "util/aes_gcm.h"

#include <gtest/gtest.h>

#include <string>

#include "util/hex.h"
#include "util/random.h"

using namespace tolvarin;

namespace {

std::span<const std::uint8_t> byte_view(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// NIST GCM test vector (AES-256, 96-bit IV, test case 14 of the original
// GCM paper: zero key, zero IV, one zero block).
TEST(AesGcm, MatchesAReferenceVector) {
  util::Key32 key;
  const std::array<std::uint8_t, 12> nonce{};
  const std::vector<std::uint8_t> block(16, 0);
  auto sealed = util::aes256_gcm_seal(key, nonce, block);
  ASSERT_TRUE(sealed.has_value());
  // These 64 hex digits are 32 bytes: 16 of ciphertext for the one block, then the 16-byte tag.
  EXPECT_EQ(util::to_hex(*sealed), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
}

TEST(AesGcm, OpensOnlyWithTheSameKeyNonceAndData) {
  const auto key = util::random_secret<32>();
  const std::array<std::uint8_t, 12> nonce{1, 2, 3};
  auto sealed = util::aes256_gcm_seal(key, nonce, byte_view("mot de passe é"), byte_view("label"));
  ASSERT_TRUE(sealed.has_value());
  // Sizes are in bytes, not characters: in UTF-8 the é takes two, so the text is 15 bytes and the
  // sealed form 15 + 16 = 31.
  ASSERT_EQ(sealed->size(), std::string_view("mot de passe é").size() + util::kGcmTagSize);

  auto opened = util::aes256_gcm_open(key, nonce, *sealed, byte_view("label"));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->view(), "mot de passe é");

  // From here each attempt changes a single input and keeps the others right, so a refusal can
  // only come from that one.
  const auto other_key = util::random_secret<32>();
  EXPECT_FALSE(util::aes256_gcm_open(other_key, nonce, *sealed, byte_view("label")).has_value());
  const std::array<std::uint8_t, 12> other_nonce{9};
  EXPECT_FALSE(util::aes256_gcm_open(key, other_nonce, *sealed, byte_view("label")).has_value());
  EXPECT_FALSE(util::aes256_gcm_open(key, nonce, *sealed, byte_view("other")).has_value());
  auto altered = *sealed;
  // One flipped bit in the ciphertext is enough to make the tag disagree.
  altered[0] ^= 1;
  EXPECT_FALSE(util::aes256_gcm_open(key, nonce, altered, byte_view("label")).has_value());
  // Fifteen bytes are fewer than the tag alone, so the length has to be checked before the tag
  // size is subtracted from it.
  EXPECT_FALSE(util::aes256_gcm_open(key, nonce, std::span(*sealed).first(15), byte_view("label")).has_value());

  // An empty text seals to its tag alone and opens back to nothing.
  auto empty = util::aes256_gcm_seal(key, nonce, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), util::kGcmTagSize);
  auto back = util::aes256_gcm_open(key, nonce, *empty);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->empty());
}

TEST(AesGcm, PiecesSealedOneAfterTheOtherGiveTheWholeSealing) {
  const auto key = util::random_secret<32>();
  const std::array<std::uint8_t, 12> nonce{7};
  std::vector<std::uint8_t> whole(100000);
  // 31 is odd, so the pattern runs through all 256 byte values before repeating, and a piece taken
  // from the wrong place within that span would show.
  for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<std::uint8_t>(i * 31);
  // The copy must come before the sealing below, which overwrites whole with its ciphertext.
  auto pieces = whole;
  std::array<std::uint8_t, util::kGcmTagSize> tag{};
  ASSERT_TRUE(util::aes_gcm_encrypt_in_place(key, nonce, "label", whole, tag).has_value());

  // Uneven pieces, some not a multiple of the cipher's block, one empty.
  auto sealer = util::GcmStreamSealer::start(key, nonce, "label");
  ASSERT_TRUE(sealer.has_value()) << sealer.error();
  std::size_t at = 0;
  // The sizes 1 and 15 together fill the first block, and 17 leaves the position one byte past a
  // block boundary. They add up to 37478 bytes, which leaves 62522 for the last update.
  for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 4096u, 33333u}) {
    ASSERT_TRUE(sealer->update(std::span(pieces).subspan(at, size)).has_value());
    at += size;
  }
  ASSERT_TRUE(sealer->update(std::span(pieces).subspan(at)).has_value());
  auto streamed_tag = sealer->finish();
  ASSERT_TRUE(streamed_tag.has_value()) << streamed_tag.error();
  EXPECT_EQ(pieces, whole);
  EXPECT_EQ(*streamed_tag, tag);
}
