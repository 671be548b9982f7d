/*
 * Makes two passes over the text. The first walks the UTF-8 bytes, drops control characters, turns
 * white space into blanks and puts blanks around CJK ideographs; the second takes the lower-cased
 * result, decomposes it with ICU and leaves out the accents. Decomposition has to come before the
 * accent removal, since only then is a mark a code point of its own.
 */
#include "services/ai/bert_normalizer.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "util/unicode_text.h"

namespace tolvarin::ai {
namespace {

// Ideographs only: kana and hangul lie outside these ranges, so their words are not split into
// single characters.
bool is_cjk(UChar32 c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_white(UChar32 c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || u_charType(c) == U_SPACE_SEPARATOR;
}

// Categories Cc, Cf, Cs, Co and Cn, apart from the three white-space controls.
bool is_control(UChar32 c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
      return true;
    default:
      return false;
  }
}

void append(std::string& out, UChar32 c) {
  char buf[4];
  std::int32_t n = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), n, 4, c, error);
  if (!error) out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::string bert_normalize(std::string_view text) {
  std::string cleaned;
  cleaned.reserve(text.size() + 8);
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    // Moves i past the sequence it reads and gives a negative c for a malformed one, which the
    // next line drops.
    U8_NEXT(p, i, length, c);
    if (c < 0 || c == 0 || c == 0xFFFD || is_control(c)) continue;
    if (is_white(c)) {
      cleaned += ' ';
    } else if (is_cjk(c)) {
      cleaned += ' ';
      append(cleaned, c);
      cleaned += ' ';
    } else {
      append(cleaned, c);
    }
  }
  const std::string lower = util::to_lower(cleaned);

  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  // When ICU fails, the lower-cased text is returned with its accents.
  if (U_FAILURE(status)) return lower;
  icu::UnicodeString decomposed = nfd->normalize(
      icu::UnicodeString::fromUTF8(icu::StringPiece(lower.data(), static_cast<std::int32_t>(lower.size()))), status);
  if (U_FAILURE(status)) return lower;
  std::string out;
  out.reserve(lower.size());
  for (std::int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    i += U16_LENGTH(c);
    // "ü" arrives here as "u" and U+0308, and only the "u" is kept.
    if (u_charType(c) == U_NON_SPACING_MARK) continue;
    append(out, c);
  }
  return out;
}

}  // namespace tolvarin::ai
