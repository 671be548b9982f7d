#pragma once
// The normal form in which names and note text are compared by every text
// search: accents and case do not count, so "Élodie", "ELODIE" and "elodie"
// meet. The same function is registered in SQL on every database connection,
// so the typed text and the stored columns go through one definition.
#include <string>
#include <string_view>

namespace tolvarin::util {

// Canonical decomposition (NFD), every U+0300..U+036F combining mark removed,
// then the default full lower-case mapping (no language tailoring). The
// result stays decomposed. Never fails: invalid UTF-8 sequences in the input
// become U+FFFD.
std::string normalize_search(std::string_view text);

// Whether `text` is well-formed UTF-8 (no overlongs, surrogates or code
// points above U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace tolvarin::util
