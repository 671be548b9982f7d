#pragma once
// The operating system's cryptographic random source (through OpenSSL).
// Keys, salts, nonces, tokens and request ids all come from here.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "util/secret.h"

namespace tolvarin::util {

// Fills `out` with secure random bytes. A failing generator is not something
// the program can work around, so it aborts rather than return weak bytes.
void fill_random(std::span<std::uint8_t> out);

template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> a{};
  fill_random(a);
  return a;
}

template <std::size_t N>
SecretArray<N> random_secret() {
  SecretArray<N> s;
  fill_random(s.span());
  return s;
}

// `n` random bytes as 2n lower-case hexadecimal digits.
std::string random_hex(std::size_t n);
// `n` characters each drawn uniformly from the 62 ASCII letters and digits.
std::string random_alphanumeric(std::size_t n);
// A random (version 4) UUID in its 36-character lower-case form.
std::string uuid_v4();

}  // namespace tolvarin::util
