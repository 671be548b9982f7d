/*
 * Turns text into vocabulary ids for the model. from_vocabulary() gives a usable object: it fills
 * ids_ from the vocabulary text and makes the splitter. tokenize() and encode() both go through
 * run(), which normalises the text, has the splitter cut it into words and hands each word to
 * pieces(), which appends ids and, when asked, names. The splitter holds its lock for the whole
 * pass, so calls on one tokenizer from several threads take turns there.
 */
#include "services/ai/wordpiece_tokenizer.h"

#include <utility>

#include "services/ai/bert_normalizer.h"
#include "util/unicode_text.h"

namespace tolvarin::ai {
namespace {

constexpr std::size_t kMaxWordChars = 100;

// The byte length of the UTF-8 sequence starting with `lead`.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  // A stray continuation byte or an invalid lead counts as one byte, so the loop in pieces() moves
  // on even in malformed text.
  return 1;
}

}  // namespace

// Defaulted here, where WordSplitter is a complete type, as destroying the unique_ptr needs. A
// moved-from tokenizer has a null splitter_ and must not tokenize any more.
WordPieceTokenizer::WordPieceTokenizer() = default;
WordPieceTokenizer::WordPieceTokenizer(WordPieceTokenizer&&) noexcept = default;
WordPieceTokenizer& WordPieceTokenizer::operator=(WordPieceTokenizer&&) noexcept = default;
WordPieceTokenizer::~WordPieceTokenizer() = default;

std::expected<WordPieceTokenizer, std::string> WordPieceTokenizer::from_vocabulary(std::string_view text) {
  WordPieceTokenizer t;
  std::int64_t id = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // With CRLF line ends the token would otherwise keep its '\r' and no lookup would find it.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The first line giving a token wins (as the reference tokenizer does).
    t.ids_.emplace(std::string(line), id);
    // The id counts lines, so blank and repeated lines use one up too: the lines a, b, a, c give a
    // = 0, b = 1, c = 3.
    ++id;
    pos = end + 1;
  }
  auto find = [&](std::string_view name, std::int64_t& out) {
    auto it = t.ids_.find(std::string(name));
    if (it == t.ids_.end()) return false;
    out = it->second;
    return true;
  };
  if (!find("[UNK]", t.unk_) || !find("[CLS]", t.cls_) || !find("[SEP]", t.sep_) || !find("[PAD]", t.pad_)) {
    return std::unexpected(std::string("vocabulary lacks one of [UNK], [CLS], [SEP], [PAD]"));
  }
  t.splitter_ = std::make_unique<WordSplitter>();
  return t;
}

// If the vocabulary's longest match for the start of "playing" is "play", the next round begins at
// byte 4 and looks up "##ing", then "##in", and so on.
void WordPieceTokenizer::pieces(std::string_view word, std::vector<std::int64_t>& ids,
                                std::vector<std::string>* names) const {
  auto unknown = [&] {
    ids.push_back(unk_);
    if (names) names->push_back("[UNK]");
  };
  if (util::scalar_count(word) > kMaxWordChars) return unknown();
  const std::size_t first = ids.size();
  const std::size_t first_name = names ? names->size() : 0;
  std::string candidate;
  std::size_t start = 0;
  while (start < word.size()) {
    // Longest piece first: shrink the end one character at a time.
    std::vector<std::size_t> ends;
    for (std::size_t i = start; i < word.size();) {
      i += sequence_length(static_cast<unsigned char>(word[i]));
      ends.push_back(std::min(i, word.size()));
    }
    bool found = false;
    for (auto it = ends.rbegin(); it != ends.rend(); ++it) {
      candidate.assign(start > 0 ? "##" : "");
      candidate.append(word.substr(start, *it - start));
      auto hit = ids_.find(candidate);
      if (hit != ids_.end()) {
        ids.push_back(hit->second);
        if (names) names->push_back(candidate);
        start = *it;
        found = true;
        break;
      }
    }
    if (!found) {
      // Pieces already found for this word are taken back: a word gives all its pieces or a single
      // [UNK], and ids and names stay equally long.
      ids.resize(first);
      if (names) names->resize(first_name);
      return unknown();
    }
  }
}

void WordPieceTokenizer::run(std::string_view text, std::vector<std::int64_t>& ids, std::vector<std::string>* names,
                             std::size_t max_pieces) const {
  const std::string normalized = bert_normalize(text);
  splitter_->for_each(normalized, [&](std::size_t offset, std::size_t length) {
    pieces(std::string_view(normalized).substr(offset, length), ids, names);
    return ids.size() < max_pieces;
  });
  // The limit is tested after whole words, so the last word can overshoot it and is cut here.
  if (ids.size() > max_pieces) {
    ids.resize(max_pieces);
    if (names) names->resize(max_pieces);
  }
}

std::vector<std::string> WordPieceTokenizer::tokenize(std::string_view text) const {
  std::vector<std::int64_t> ids;
  std::vector<std::string> names;
  run(text, ids, &names, static_cast<std::size_t>(-1));
  return names;
}

std::vector<std::int64_t> WordPieceTokenizer::encode(std::string_view text, std::size_t max_length) const {
  std::vector<std::int64_t> ids;
  ids.reserve(64);
  ids.push_back(cls_);
  // [CLS] and [SEP] take two places: a limit of 256 leaves 254 pieces. The test keeps the unsigned
  // subtraction from wrapping.
  const std::size_t room = max_length > 2 ? max_length - 2 : 0;
  std::vector<std::int64_t> body;
  run(text, body, nullptr, room);
  ids.insert(ids.end(), body.begin(), body.end());
  ids.push_back(sep_);
  return ids;
}

}  // namespace tolvarin::ai
