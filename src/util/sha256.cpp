#include "util/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "util/hex.h"

namespace tolvarin::util {

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> out{};
  unsigned int n = 0;
  // Hashing memory cannot fail short of a broken library; there is no weaker
  // answer to give instead.
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &n, EVP_sha256(), nullptr) != 1 || n != out.size()) {
    std::abort();
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

}  // namespace tolvarin::util
