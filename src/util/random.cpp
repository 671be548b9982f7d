/*
 * Turns bytes from OpenSSL's generator into hexadecimal, alphanumeric and UUID texts. Each of them
 * draws through fill_random, so none has a failure to report.
 */
#include "util/random.h"

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "util/hex.h"

namespace tolvarin::util {

void fill_random(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    std::fputs("fatal: the system random generator failed\n", stderr);
    std::abort();
  }
}

std::string random_hex(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  fill_random(bytes);
  return to_hex(bytes);
}

std::string random_alphanumeric(std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  out.reserve(n);
  std::array<std::uint8_t, 64> pool{};
  // Starts as if used up, so the first pass fills the pool; rejected bytes may call for further
  // refills.
  std::size_t used = pool.size();
  while (out.size() < n) {
    if (used == pool.size()) {
      fill_random(pool);
      used = 0;
    }
    const std::uint8_t b = pool[used++];
    // 248 = 4 * 62: bytes above it would favour the first letters.
    if (b < 248) out += kAlphabet[b % 62];
  }
  // The pool still holds the bytes the text was made from.
  secure_wipe(pool.data(), pool.size());
  return out;
}

std::string uuid_v4() {
  auto b = random_array<16>();
  // The version goes in the high half of byte 6 (0xab becomes 0x4b) and the variant in the top two
  // bits of byte 8 (0xff becomes 0xbf).
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return format_uuid(b);
}

}  // namespace tolvarin::util
