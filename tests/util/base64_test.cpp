/*
 * Checks the base64 encoder and its strict decoder against known pairs, then the URL-safe encoder,
 * and lastly texts the decoder must turn down. Strictness means that each byte sequence has
 * exactly one accepted spelling.
 */
#include "util/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tolvarin;

namespace {
std::vector<std::uint8_t> byte_copy(std::string_view s) { return {s.begin(), s.end()}; }
}  // namespace

// RFC 4648, section 10.
TEST(Base64, EncodesAndDecodesTheReferenceVectors) {
  const std::pair<const char*, const char*> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(util::base64_encode(byte_copy(plain)), encoded);
    auto decoded = util::base64_decode(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded;
    EXPECT_EQ(*decoded, byte_copy(plain));
  }
  // Chosen to reach the end of the alphabet: 00 ff fb splits into the six-bit values 0, 15, 63 and
  // 59, giving "AP/7".
  const std::vector<std::uint8_t> all_bytes = {0x00, 0xff, 0xfb, 0xef, 0x3e, 0x3f};
  EXPECT_EQ(util::base64_encode(all_bytes), "AP/77z4/");
  // The URL-safe form swaps the two symbols and drops the padding.
  EXPECT_EQ(util::base64url_unpadded(all_bytes), "AP_77z4_");
  EXPECT_EQ(util::base64url_unpadded(byte_copy("foob")), "Zm9vYg");
  // The bits of fb ff split into 62, 63 and 60, so both replaced symbols appear in one result.
  EXPECT_EQ(util::base64url_unpadded(std::vector<std::uint8_t>{0xfb, 0xff}), "-_8");
}

TEST(Base64, RefusesWhatIsNotCanonical) {
  // "Zh==" would give the same byte as "Zg==", but its unused low bits are not zero; "Zm9=" fails
  // likewise beside "Zm8=". The others have missing, misplaced or inner padding, white space, or
  // symbols of the URL-safe alphabet.
  for (const char* text :
       {"Zg", "Zg=", "Zh==", "Zm9=", "Zm9v\n", "Zm-v", "Zm_v", "Z===", "=Zm9", "Zg==Zg==", "Zm 9v"}) {
    EXPECT_FALSE(util::base64_decode(text).has_value()) << text;
  }
}
