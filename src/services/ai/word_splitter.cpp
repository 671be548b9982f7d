// Oniguruma lives in this file alone: its `struct re_registers` clashes with
// <regex.h>, and its UChar with ICU's (hence ONIG_ESCAPE_UCHAR_COLLISION).
#ifndef ONIG_ESCAPE_UCHAR_COLLISION
#define ONIG_ESCAPE_UCHAR_COLLISION
#endif
#include <oniguruma.h>

#include <mutex>
#include <stdexcept>

#include "services/ai/wordpiece_tokenizer.h"

namespace tolvarin::ai {
namespace {

// A word is a run of anything but a blank or punctuation; every punctuation
// character is a word by itself.
constexpr char kPattern[] =
    "[^ \\p{P}$+<=>^`|~]+"
    "|[\\p{P}$+<=>^`|~]";

void initialise_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

}  // namespace

struct WordSplitter::Impl {
  regex_t* regex = nullptr;
  // Searches on one compiled expression are kept one at a time: the library
  // makes no promise for concurrent use of one regex_t.
  mutable std::mutex mutex;
};

WordSplitter::WordSplitter() : impl_(std::make_unique<Impl>()) {
  initialise_once();
  const auto* pattern = reinterpret_cast<const OnigUChar*>(kPattern);
  OnigErrorInfo info;
  const int r = onig_new(&impl_->regex, pattern, pattern + sizeof(kPattern) - 1, ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                         ONIG_SYNTAX_RUBY, &info);
  // A fixed pattern: failing to compile it is a defect of this file.
  if (r != ONIG_NORMAL) throw std::logic_error("word pattern does not compile");
}

WordSplitter::~WordSplitter() {
  if (impl_ && impl_->regex != nullptr) onig_free(impl_->regex);
}

void WordSplitter::each(std::string_view text, Callback callback, void* ctx) const {
  const auto* start = reinterpret_cast<const OnigUChar*>(text.data());
  const OnigUChar* end = start + text.size();
  std::lock_guard lock(impl_->mutex);
  OnigRegion* region = onig_region_new();
  const OnigUChar* at = start;
  while (at < end) {
    const int r = onig_search(impl_->regex, start, end, at, end, region, ONIG_OPTION_NONE);
    if (r < 0) break;  // no further word (or malformed input: nothing more is read)
    const auto offset = static_cast<std::size_t>(region->beg[0]);
    const auto length = static_cast<std::size_t>(region->end[0] - region->beg[0]);
    if (length == 0) break;
    if (!callback(ctx, offset, length)) break;
    at = start + offset + length;
  }
  onig_region_free(region, 1);
}

}  // namespace tolvarin::ai
