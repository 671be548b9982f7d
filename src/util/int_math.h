#pragma once
// 64-bit sums and products that cannot overflow: stored values (a session's
// duration read from an imported file) may be anything the type holds, and
// an overflowing signed operation is undefined behaviour, not a wrap-round.
#include <cstdint>
#include <limits>
#include <optional>

namespace tolvarin::util {

// a + b, or nothing when the sum leaves the 64-bit range.
[[nodiscard]] constexpr std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// a × b, or nothing when the product leaves the 64-bit range.
[[nodiscard]] constexpr std::optional<std::int64_t> checked_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// a + b held at the nearer bound of the range when it leaves it.
[[nodiscard]] constexpr std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (auto sum = checked_add(a, b)) return *sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// a × b held at the bound of its sign when it leaves the range.
[[nodiscard]] constexpr std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  if (auto product = checked_mul(a, b)) return *product;
  return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

}  // namespace tolvarin::util
