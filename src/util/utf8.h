#pragma once
// UTF-8 checks for text that comes from outside the program (environment
// variables, file names) before it is treated as text.
#include <string>
#include <string_view>

namespace tolvarin::util {

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view s);

// `s` with every byte that does not belong to a well-formed sequence replaced
// by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view s);

}  // namespace tolvarin::util
