// The practitioner's signing key file and request signing: what a damaged
// file reports, that the seal depends on the transport key, and that a
// signed request verifies over exactly "<nonce>:<timestamp>:<payload>".
#include "services/backup/signing_keys.h"

#include <gtest/gtest.h>

#include "services/backup/remote_auth.h"
#include "support/temp_dir.h"
#include "util/base64.h"
#include "util/ed25519.h"

namespace tolvarin::backup {
namespace {

// The last damage case uses 64 'b' characters instead, so the two keys match in length and differ
// only in value.
const std::string kTransportKey(64, 'a');

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Each test gets its own freshly generated pair, read back from disk as raw bytes. The tests work
// on these bytes, so the files themselves stay as they were written.
class SigningKeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps GoogleTest from running the test body, so no test goes on with
    // key files that were not written.
    ASSERT_TRUE(generate_signing_keypair(dir.path() / "keys", kTransportKey).has_value());
    sealed = bytes_of(test::read_file(dir.path() / "keys" / std::string(kSigningKeyFile)));
    public_file = test::read_file(dir.path() / "keys" / std::string(kSigningPublicFile));
  }
  test::TempDir dir;
  std::vector<std::uint8_t> sealed;
  std::string public_file;
};

TEST_F(SigningKeyFile, OpensUnderItsTransportKeyToThePairOfItsPublicFile) {
  // The damage cases of the next test index this buffer up to byte 75, so they rely on a size of
  // at least 76.
  ASSERT_EQ(sealed.size(), kSealedSeedSize);
  auto pair = decrypt_signing_seed(sealed, kTransportKey);
  ASSERT_TRUE(pair) << pair.error().display();
  // The public file holds the raw key bytes, not a text encoding, so it compares directly with the
  // key derived from the opened seed.
  EXPECT_EQ(std::string(pair->verifying_key.begin(), pair->verifying_key.end()), public_file);
  EXPECT_EQ(pair->kid.size(), 32u);
  // The kid can be recomputed from the public key alone; opening the sealed file adds nothing to
  // it.
  EXPECT_EQ(pair->kid, signing_kid(pair->verifying_key));
  // The same seed, the same key.
  EXPECT_EQ(decrypt_signing_seed(sealed, kTransportKey)->verifying_key, pair->verifying_key);
}

TEST_F(SigningKeyFile, DamageOrAnotherKeyIsReportedByKind) {
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    std::string transport_key;
    std::string expected_prefix;
  };
  // The first two cases sit on either side of the length check: 27 bytes are refused as too short,
  // while 28 pass it and fail in decryption. The single-bit changes at bytes 3, 20, 40 and 75
  // follow the order of the sealed layout: salt, nonce, ciphertext, tag. All of them, like a wrong
  // key, report the same kind of error.
  const std::vector<Case> cases = {
      {"27 bytes", [](auto& b) { b.resize(27); }, kTransportKey, "key storage error: encrypted key too short"},
      {"28 bytes", [](auto& b) { b.resize(28); }, kTransportKey, "decryption failed: AES decrypt seed: "},
      {"changed salt", [](auto& b) { b[3] ^= 1; }, kTransportKey, "decryption failed: AES decrypt seed: "},
      {"changed nonce", [](auto& b) { b[20] ^= 1; }, kTransportKey, "decryption failed: AES decrypt seed: "},
      {"changed ciphertext", [](auto& b) { b[40] ^= 1; }, kTransportKey, "decryption failed: AES decrypt seed: "},
      {"changed tag", [](auto& b) { b[75] ^= 1; }, kTransportKey, "decryption failed: AES decrypt seed: "},
      {"another transport key", [](auto&) {}, std::string(64, 'b'), "decryption failed: AES decrypt seed: "},
  };
  for (const auto& c : cases) {
    // Damage is applied to a copy, so each case starts from the intact file and shows one fault
    // only.
    auto damaged = sealed;
    c.damage(damaged);
    auto pair = decrypt_signing_seed(damaged, c.transport_key);
    ASSERT_FALSE(pair) << c.what;
    EXPECT_TRUE(pair.error().display().starts_with(c.expected_prefix)) << c.what << ": " << pair.error().display();
  }
}

TEST(RequestSigning, SignsNonceTimestampAndPayloadAsOneMessage) {
  CryptoTransport transport("unused");
  // The other 13 bytes are zero. In standard base64 the first three become "+/+/", characters that
  // need escaping in a query string.
  const std::array<std::uint8_t, 16> nonce{0xfb, 0xff, 0xbf};
  const std::string payload = R"({"license_sub":"acct-1"})";
  // This has to run before the store below, while the transport holds no signing key; the outcome
  // is an error, not an unsigned request.
  EXPECT_EQ(sign_request(transport, nonce, payload, 1).error(), "sign: signing key not available");

  util::Key32 seed;
  seed[0] = 9;
  auto public_key = util::ed25519_public_key(seed);
  ASSERT_TRUE(public_key);
  transport.store(seed, *public_key);
  auto signed_request = sign_request(transport, nonce, payload, 1766000000123);
  ASSERT_TRUE(signed_request) << signed_request.error();
  // 16 bytes are five groups of three and one left over: six blocks of four characters, the last
  // padded with "==".
  EXPECT_EQ(signed_request->nonce.size(), 24u);
  EXPECT_TRUE(signed_request->nonce.ends_with("=="));
  // An Ed25519 signature has 64 bytes, which base64 turns into 22 blocks of four, 88 characters.
  EXPECT_EQ(signed_request->signature.size(), 88u);
  auto signature = util::base64_decode(signed_request->signature);
  ASSERT_TRUE(signature);
  // The signed text contains the nonce in its base64 form, as sent, not its raw bytes, and the
  // timestamp in decimal.
  const std::string message = signed_request->nonce + ":1766000000123:" + payload;
  EXPECT_TRUE(util::ed25519_verify(*public_key, bytes_of(message), *signature));
  EXPECT_FALSE(util::ed25519_verify(*public_key, bytes_of(message + " "), *signature));
  // Deterministic for one key and message.
  EXPECT_EQ(sign_request(transport, nonce, payload, 1766000000123)->signature, signed_request->signature);
}

TEST(RequestSigning, QueryValuesArePercentEncodedOutsideTheUnreservedSet) {
  // These are the characters of standard base64 that a query would alter; a bare "+", for
  // instance, is commonly read as a space.
  EXPECT_EQ(url_encode("a+b/c=="), "a%2Bb%2Fc%3D%3D");
  EXPECT_EQ(url_encode("Az09-._~"), "Az09-._~");
  // Encoding goes byte by byte: "é" is two bytes in UTF-8 and gives two escapes, and a space
  // becomes "%20", not "+".
  EXPECT_EQ(url_encode("é x"), "%C3%A9%20x");
}

}  // namespace
}  // namespace tolvarin::backup
