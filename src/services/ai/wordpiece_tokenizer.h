#pragma once
// The word-piece tokenizer of the embedding model (BERT "uncased"): the text
// is cleaned and folded (bert_normalizer.h), cut into words at blanks with
// every punctuation character a word of its own, and each word is split
// greedily into the longest pieces of the vocabulary ("##" marks a piece
// inside a word). A word of more than 100 characters, or one that cannot be
// split, becomes [UNK]. The encoding is [CLS], the pieces, [SEP], cut to the
// model's maximum input length.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tolvarin::ai {

class WordSplitter;  // the word regular expression (Oniguruma, its own source file)

class WordPieceTokenizer {
 public:
  // One token per line, its id the line's number from 0 (the format of
  // vocab.txt). The vocabulary must hold [UNK], [CLS], [SEP] and [PAD].
  [[nodiscard]] static std::expected<WordPieceTokenizer, std::string> from_vocabulary(std::string_view text);

  WordPieceTokenizer(WordPieceTokenizer&&) noexcept;
  WordPieceTokenizer& operator=(WordPieceTokenizer&&) noexcept;
  ~WordPieceTokenizer();

  // The pieces of `text` without [CLS] and [SEP] (for tests and checks).
  [[nodiscard]] std::vector<std::string> tokenize(std::string_view text) const;
  // The ids of [CLS], the pieces and [SEP], at most `max_length` of them
  // (the pieces are cut, [SEP] always ends the encoding).
  [[nodiscard]] std::vector<std::int64_t> encode(std::string_view text, std::size_t max_length) const;

  std::int64_t pad_id() const { return pad_; }
  std::size_t vocabulary_size() const { return ids_.size(); }

 private:
  WordPieceTokenizer();
  void pieces(std::string_view word, std::vector<std::int64_t>& ids, std::vector<std::string>* names) const;
  void run(std::string_view text, std::vector<std::int64_t>& ids, std::vector<std::string>* names,
           std::size_t max_pieces) const;

  std::unordered_map<std::string, std::int64_t> ids_;
  std::int64_t unk_ = 0;
  std::int64_t cls_ = 0;
  std::int64_t sep_ = 0;
  std::int64_t pad_ = 0;
  std::unique_ptr<WordSplitter> splitter_;
};

// The words of normalised text: runs of characters that are neither a blank
// nor punctuation, and single punctuation characters (Unicode category P, and
// the ASCII symbols $ + < = > ^ ` | ~ that BERT counts as punctuation).
class WordSplitter {
 public:
  WordSplitter();
  ~WordSplitter();
  WordSplitter(const WordSplitter&) = delete;
  WordSplitter& operator=(const WordSplitter&) = delete;
  // Calls `word(offset, length)` for each word of `text`, in order; stops
  // when it returns false.
  template <class F>
  void for_each(std::string_view text, F&& word) const {
    each(
        text, [](void* ctx, std::size_t offset, std::size_t length) { return (*static_cast<F*>(ctx))(offset, length); },
        &word);
  }

 private:
  using Callback = bool (*)(void*, std::size_t, std::size_t);
  void each(std::string_view text, Callback callback, void* ctx) const;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvarin::ai
