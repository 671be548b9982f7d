// The word splitting is written out by hand over ICU's character properties
// rather than with a regular-expression library: Oniguruma, used here before,
// exports the POSIX names regcomp/regexec with its own flag values, and once
// linked they shadowed the C library's for every other user in the process.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "services/ai/wordpiece_tokenizer.h"

namespace tolvarin::ai {
namespace {

// Unicode category P, and the ASCII symbols BERT also counts as punctuation.
bool is_punctuation(UChar32 c) {
  switch (c) {
    case '$':
    case '+':
    case '<':
    case '=':
    case '>':
    case '^':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return (U_GET_GC_MASK(c) & U_GC_P_MASK) != 0;
  }
}

enum class Kind { Blank, Punctuation, Letter };

// A malformed byte sequence counts as part of a word: the vocabulary then
// turns the word into [UNK], and nothing of the text is skipped.
Kind kind_of(UChar32 c) {
  if (c == ' ') return Kind::Blank;
  if (c >= 0 && is_punctuation(c)) return Kind::Punctuation;
  return Kind::Letter;
}

}  // namespace

struct WordSplitter::Impl {};

WordSplitter::WordSplitter() : impl_(std::make_unique<Impl>()) {}

WordSplitter::~WordSplitter() = default;

void WordSplitter::each(std::string_view text, Callback callback, void* ctx) const {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  std::int32_t word_start = -1;  // start of the run of letters being read
  while (i < length) {
    const std::int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    const Kind kind = kind_of(c);
    if (kind == Kind::Letter) {
      if (word_start < 0) word_start = at;
      continue;
    }
    if (word_start >= 0) {
      if (!callback(ctx, static_cast<std::size_t>(word_start), static_cast<std::size_t>(at - word_start))) return;
      word_start = -1;
    }
    if (kind == Kind::Punctuation && !callback(ctx, static_cast<std::size_t>(at), static_cast<std::size_t>(i - at))) {
      return;
    }
  }
  if (word_start >= 0) {
    (void)callback(ctx, static_cast<std::size_t>(word_start), static_cast<std::size_t>(length - word_start));
  }
}

}  // namespace tolvarin::ai
