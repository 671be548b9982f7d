#pragma once
// A key whose every byte is `fill`: keys that differ, and read as such in a
// failure's message.
#include <cstddef>
#include <cstdint>

#include "util/secret.h"

namespace tolvarin::test {

inline util::Key32 key_of(std::uint8_t fill) {
  util::Key32 k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = fill;
  return k;
}

}  // namespace tolvarin::test
