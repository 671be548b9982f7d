#include "util/search_text.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace tolvarin::util {

std::string normalize_search(std::string_view text) {
  if (text.empty()) return {};
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));

  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  icu::UnicodeString decomposed;
  if (U_SUCCESS(status)) {
    decomposed = nfd->normalize(s, status);
  }
  // The NFD data ships inside ICU's common library; should it ever be
  // missing, comparing undecomposed text is better than failing a search.
  if (U_FAILURE(status)) decomposed = s;

  // Drop the combining diacritical marks. They are all in the BMP, so
  // working on UTF-16 units is exact.
  icu::UnicodeString stripped;
  stripped.getBuffer(decomposed.length());
  stripped.releaseBuffer(0);
  for (int32_t i = 0; i < decomposed.length(); ++i) {
    const char16_t unit = decomposed.charAt(i);
    if (unit >= 0x0300 && unit <= 0x036F) continue;
    stripped.append(unit);
  }

  // The root locale gives the default (untailored) full mapping, including
  // the final-sigma context rule.
  stripped.toLower(icu::Locale::getRoot());

  std::string out;
  stripped.toUTF8String(out);
  return out;
}

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  if (static_cast<std::size_t>(length) != text.size()) return false;
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(p, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace tolvarin::util
