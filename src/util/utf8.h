#pragma once
// Turning bytes from outside the program (file names, paths) into text.
// (Checking that bytes are UTF-8 is util::is_valid_utf8 in util/search_text.h.)
#include <string>
#include <string_view>

namespace tolvarin::util {

// `s` with every byte that does not belong to a well-formed UTF-8 sequence
// replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view s);

}  // namespace tolvarin::util
