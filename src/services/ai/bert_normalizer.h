#pragma once
// The text clean-up a BERT "uncased" word-piece tokenizer applies before it
// splits words, in this order: control characters (and U+0000, U+FFFD)
// dropped and every white-space character turned into a blank; each CJK
// ideograph set apart by blanks; full lower-casing; canonical decomposition
// with every non-spacing mark (category Mn) removed, so "Élève" becomes
// "eleve". Kept apart from the tokenizer, which uses Oniguruma (whose UChar
// would collide with ICU's).
#include <string>
#include <string_view>

namespace tolvarin::ai {

// Never fails: malformed UTF-8 bytes are dropped like control characters.
[[nodiscard]] std::string bert_normalize(std::string_view text);

}  // namespace tolvarin::ai
