#include "util/unicode_text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace tolvarin::util {
namespace {

// The code point starting at `i` (moving `i` past it), or a negative value for
// a malformed byte (moving one byte).
UChar32 next_at(std::string_view s, std::size_t& i) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  auto pos = static_cast<std::int32_t>(i);
  UChar32 c = 0;
  U8_NEXT(p, pos, static_cast<std::int32_t>(s.size()), c);
  i = static_cast<std::size_t>(pos);
  return c;
}

bool white_at(std::string_view s, std::size_t i, std::size_t& next) {
  next = i;
  const UChar32 c = next_at(s, next);
  return c >= 0 && u_isUWhiteSpace(c);
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  std::size_t next = 0;
  while (start < text.size() && white_at(text, start, next)) start = next;
  // From the end: find the last code point that is not white space by
  // walking forward once and remembering where the last non-white one ends.
  std::size_t end = start;
  for (std::size_t i = start; i < text.size();) {
    const bool white = white_at(text, i, next);
    i = next;
    if (!white) end = i;
  }
  return text.substr(start, end - start);
}

std::string join_words(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t word_start = std::string_view::npos;
  std::size_t next = 0;
  auto flush = [&](std::size_t word_end) {
    if (word_start == std::string_view::npos) return;
    if (!out.empty()) out += ' ';
    out.append(text.substr(word_start, word_end - word_start));
    word_start = std::string_view::npos;
  };
  for (std::size_t i = 0; i < text.size(); i = next) {
    if (white_at(text, i, next)) {
      flush(i);
    } else if (word_start == std::string_view::npos) {
      word_start = i;
    }
  }
  flush(text.size());
  return out;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) next_at(text, i);
  return count;
}

std::string to_lower(std::string_view text) {
  icu::UnicodeString s =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace tolvarin::util
