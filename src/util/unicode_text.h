#pragma once
// Small Unicode text helpers for checks on what the practitioner types:
// trimming by the White_Space property (not only ASCII blanks), counting
// characters as Unicode scalar values, and full lower-casing.
#include <cstddef>
#include <string>
#include <string_view>

namespace tolvarin::util {

// `text` without its leading and trailing characters of the Unicode
// White_Space property (a view into `text`). Malformed bytes are not white
// space and stop the trimming.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

// The words of `text` (runs of characters that are not White_Space) joined
// with one blank: no leading, trailing or doubled white space remains.
[[nodiscard]] std::string join_words(std::string_view text);

// The number of Unicode scalar values; a malformed byte counts as one.
[[nodiscard]] std::size_t scalar_count(std::string_view text);

// The full Unicode lower-case mapping, without language tailoring.
[[nodiscard]] std::string to_lower(std::string_view text);

}  // namespace tolvarin::util
