// The word-piece tokenizer against examples worked out by hand with the
// rules of BERT's uncased tokenizer: clean-up, lower case, accents removed,
// punctuation as words of their own, greedy longest pieces, [UNK] for a word
// that cannot be split or is longer than 100 characters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "services/ai/bert_normalizer.h"
#include "services/ai/wordpiece_tokenizer.h"

using namespace tolvarin;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// ids: [PAD] 0, [UNK] 1, [CLS] 2, [SEP] 3, then the rest in order.
constexpr const char* kVocabulary =
    "[PAD]\n[UNK]\n[CLS]\n[SEP]\n"
    "l\n'\nenfant\neleve\njou\n##er\n##e\n##s\nreve\n-\npre\nado\n##lescent\n,\n.\n!\n$\n5\n0\n##0\n"
    "cafe\n\xe5\xad\xa6\n\xe6\xa0\xa1\nhappy\n";

ai::WordPieceTokenizer tokenizer() {
  auto t = ai::WordPieceTokenizer::from_vocabulary(kVocabulary);
  EXPECT_TRUE(t.has_value());
  return std::move(*t);
}

}  // namespace

TEST(BertNormalize, FoldsCaseAccentsWhiteSpaceAndControls) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"Élève", "eleve"},
      {"E\u0301le\u0300ve", "eleve"},                                // already decomposed
      {"CAFÉ\u00a0crème", "cafe creme"},                             // no-break space becomes a blank
      {"a\tb\nc\r\u2003d", "a b c  d"},                              // every white space a blank
      {"a\u0000b\u200bc\u0007d"sv, "abcd"},                          // controls and format characters dropped
      {"\xe5\xad\xa6\xe6\xa0\xa1", " \xe5\xad\xa6  \xe6\xa0\xa1 "},  // CJK set apart
      {"ÄRGER ÇA Ωμέγα", "arger ca ωμεγα"},                          // any script
      {"😀", "😀"},                                                    // emoji kept as they are
      {"a\xff"
       "b",
       "ab"},  // malformed bytes dropped
  };
  for (const Case& c : cases) EXPECT_EQ(ai::bert_normalize(c.in), c.out) << c.in;
}

TEST(WordPieceTokenizer, HandCheckedExamples) {
  const auto t = tokenizer();
  struct Case {
    const char* text;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"", {}},
      {"   \n\t ", {}},
      {"L'enfant", {"l", "'", "enfant"}},
      {"Élèves", {"eleve", "##s"}},
      {"jouer joue joues", {"jou", "##er", "jou", "##e", "jou", "##e", "##s"}},
      {"pré-adolescent", {"pre", "-", "ado", "##lescent"}},
      {"rêve, rêves!", {"reve", ",", "reve", "##s", "!"}},
      {"5$ 500", {"5", "$", "5", "##0", "##0"}},
      {"😀", {"[UNK]"}},
      {"happy😀", {"[UNK]"}},  // the emoji is part of the word, which cannot be split
      {"happy 😀 happy", {"happy", "[UNK]", "happy"}},
      {"\xe5\xad\xa6\xe6\xa0\xa1", {"\xe5\xad\xa6", "\xe6\xa0\xa1"}},
      {"inconnu", {"[UNK]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(t.tokenize(c.text), ElementsAreArray(c.pieces));
  }
}

TEST(WordPieceTokenizer, AWordOfMoreThanAHundredCharactersIsUnknown) {
  const auto t = tokenizer();
  std::string hundred;
  for (int i = 0; i < 50; ++i) hundred += "jou";  // 150 characters
  EXPECT_THAT(t.tokenize(hundred), ElementsAre("[UNK]"));
  std::string exactly = "jou";
  for (int i = 0; i < 97; ++i) exactly += "e";  // 100 characters: jou ##e ##e …
  const auto pieces = t.tokenize(exactly);
  ASSERT_EQ(pieces.size(), 98u);
  EXPECT_EQ(pieces.front(), "jou");
  EXPECT_EQ(pieces.back(), "##e");
  EXPECT_THAT(t.tokenize(exactly + "e"), ElementsAre("[UNK]"));  // 101 characters
}

TEST(WordPieceTokenizer, EncodingIsFramedAndCutAtTheMaximumLength) {
  const auto t = tokenizer();
  EXPECT_THAT(t.encode("", 512), ElementsAre(2, 3));
  EXPECT_THAT(t.encode("L'enfant", 512), ElementsAre(2, 4, 5, 6, 3));
  std::string long_text;
  for (int i = 0; i < 600; ++i) long_text += "enfant ";
  const auto ids = t.encode(long_text, 512);
  ASSERT_EQ(ids.size(), 512u);
  EXPECT_EQ(ids.front(), 2);
  EXPECT_EQ(ids[510], 6);
  EXPECT_EQ(ids.back(), 3);
  EXPECT_EQ(t.encode(long_text, 8).size(), 8u);
}

TEST(WordPieceTokenizer, AVocabularyWithoutTheSpecialTokensIsRefused) {
  EXPECT_FALSE(ai::WordPieceTokenizer::from_vocabulary("[PAD]\n[CLS]\n[SEP]\nword\n").has_value());
}
