// The lexical step, the semantic detail reads and the merge of both into one
// ranking.
#include "services/search/global_search.h"

#include <gtest/gtest.h>

#include "services/ai/embedding_store.h"
#include "services/ai/notes_fixture.h"
#include "services/search/fulltext_index.h"

using namespace tolvarin;

namespace {

// The note id is ten times the chunk id, so chunk 3 belongs to note 30, and the extract carries
// the chunk number so that a test can tell whose extract survives a merge.
NoteSearchHit lexical(std::int64_t chunk, double score) {
  NoteSearchHit h;
  h.note_id = chunk * 10;
  h.chunk_id = chunk;
  h.chunk_index = 0;
  h.snippet = "lexical ";
  h.snippet += std::to_string(chunk);
  h.session_date = "2026-03-01T14h30";
  h.score = score;
  h.match_source = "lexical";
  return h;
}

// Built on lexical() so that both kinds of hit for one chunk share the same note id. The position
// is cleared, as in the hits semantic_search_notes returns, and a hit without a chunk gets note id
// 0.
NoteSearchHit semantic(std::optional<std::int64_t> chunk, double score) {
  NoteSearchHit h = lexical(chunk.value_or(0), score);
  h.chunk_id = chunk;
  h.chunk_index = std::nullopt;
  h.snippet = "semantic";
  h.match_source = "semantic";
  return h;
}

// One "chunk:source:score" line per note, in ranking order, with -1 for a missing chunk. The score
// is cut after four characters, not rounded: 1.75 prints as "1.750000" and becomes "1.75".
std::vector<std::string> order(const GlobalSearchResponse& r) {
  std::vector<std::string> out;
  for (const auto& n : r.notes) {
    std::string line = std::to_string(n.chunk_id.value_or(-1));
    line += ':';
    line += n.match_source.value_or("?");
    line += ':';
    line += std::to_string(n.score).substr(0, 4);
    out.push_back(line);
  }
  return out;
}

struct Search : test::NotesFixture {
  std::int64_t p = 0;
  void SetUp() override {
    p = patient("Élodie", "Durand", 0, std::string("Lodie"));
    ASSERT_TRUE(search::open_search_index(db.handle().pool_handle()));
  }
  // The typed text goes in twice, as a LIKE pattern and as typed. An error is recorded as a
  // failure and yields an empty response, so callers check the size before reading a note.
  GlobalSearchResponse run(const std::string& typed, bool use_index = true) {
    auto c = db.connection();
    auto r = search::search_global_internal(*c, search::like_pattern(typed), typed, use_index);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r.value_or(GlobalSearchResponse{});
  }
  // Tests call this after note(). The ASSERT leaves only this helper, so the calling test goes on
  // after a failure.
  void index(std::int64_t note_id) {
    auto c = db.connection();
    ASSERT_TRUE(search::reindex_note(*c, note_id));
  }
};

}  // namespace

TEST(MergeSemantic, BothWaysIsHybridWithTheMeanScoreAndAllIsRankedStably) {
  GlobalSearchResponse r;
  r.notes = {lexical(1, 3.0), lexical(2, 0.9), lexical(3, 0.2)};
  // Chunk 1 gets (3.0 + 0.5) / 2 = 1.75. Chunk 4 has no lexical hit but comes twice: 0.8 is added
  // first, then 0.7 meets it, giving 0.75 and the hybrid label. The hit without a chunk is paired
  // with nothing.
  search::merge_semantic(r, {semantic(1, 0.5), semantic(4, 0.8), semantic(std::nullopt, 0.3), semantic(4, 0.7)});
  EXPECT_EQ(order(r), (std::vector<std::string>{"1:hybrid:1.75", "2:lexical:0.90", "4:hybrid:0.75", "-1:semantic:0.30",
                                                "3:lexical:0.20"}));
  // The hybrid note keeps the lexical note's extract and position.
  EXPECT_EQ(r.notes[0].snippet, "lexical 1");
  EXPECT_EQ(r.notes[0].chunk_index, 0);
}

TEST(MergeSemantic, EqualScoresKeepLexicalFirstAndAtMostAHundredNotes) {
  GlobalSearchResponse r;
  for (int i = 0; i < 50; ++i) r.notes.push_back(lexical(i, 2.0));
  std::vector<NoteSearchHit> s;
  // Ten of these tie with the lexical 2.0 and fifty score 0.5. Of the 110 notes, places 50 to 59
  // go to chunks 100 to 109 and places 60 to 99 to chunks 110 to 149; the last ten are cut.
  for (int i = 100; i < 160; ++i) s.push_back(semantic(i, i < 110 ? 2.0 : 0.5));
  search::merge_semantic(r, std::move(s));
  ASSERT_EQ(r.notes.size(), 100u);
  EXPECT_EQ(r.notes[0].chunk_id, 0);
  EXPECT_EQ(r.notes[49].chunk_id, 49);
  EXPECT_EQ(r.notes[50].chunk_id, 100);
  EXPECT_EQ(r.notes[99].chunk_id, 149);
}

TEST_F(Search, PatientsByAnyFormOfTheirNameTenAtMost) {
  struct Case {
    const char* typed;
    std::size_t found;
  };
  // Either order of the names matches, but the doubled space finds nothing: inner spaces count as
  // typed.
  for (const Case& c : {Case{"elodie", 1}, Case{"ÉLODIE", 1}, Case{"durand elodie", 1}, Case{"Élodie Durand", 1},
                        Case{"lodie", 1}, Case{"Élodie  Durand", 0}, Case{"xyz", 0}}) {
    EXPECT_EQ(run(c.typed).patients.size(), c.found) << c.typed;
  }
  for (int i = 0; i < 11; ++i) {
    std::string last = "Z";
    last += std::to_string(i);
    patient("Anne", last);
  }
  EXPECT_EQ(run("anne").patients.size(), 10u);
  // Z9 sorts eleventh and is the one left out.
  EXPECT_EQ(run("anne").patients.back().last_name, "Z8");  // byte-wise order: Z0, Z1, Z10, Z2, …
  delete_patient(p);
  EXPECT_TRUE(run("elodie").patients.empty());
}

TEST_F(Search, NotesByTheirWordsWithTheirSessionAndExtract) {
  const std::string text = "La patiente évoque une angoisse " + std::string(300, 'z');
  const auto n = note(p, text);
  index(n);
  auto r = run("angoisse");
  ASSERT_EQ(r.notes.size(), 1u);
  const NoteSearchHit& hit = r.notes[0];
  EXPECT_EQ(hit.note_id, n);
  EXPECT_EQ(hit.patient_id, p);
  EXPECT_EQ(hit.patient_first_name, "Élodie");
  EXPECT_EQ(hit.session_date, value<std::string>("SELECT date_start FROM session WHERE id = ?1", {session_of(n)}));
  EXPECT_EQ(hit.chunk_id, chunks_of(n)[0]);
  EXPECT_EQ(hit.chunk_index, 0);
  EXPECT_EQ(hit.snippet, text.substr(0, 201));  // 200 characters ("é" is two bytes)
  EXPECT_GT(hit.score, 0.0);
  EXPECT_EQ(hit.match_source, "lexical");

  // Without the index, the plain scan of the texts finds it too.
  auto scanned = run("ANGOISSE", false);
  ASSERT_EQ(scanned.notes.size(), 1u);
  // The scan scores this match a flat 2.0, and its extract is longer: 220 characters, or 221
  // bytes.
  EXPECT_EQ(scanned.notes[0].score, 2.0);
  EXPECT_EQ(scanned.notes[0].snippet, text.substr(0, 221));
  // A word found more often ranks higher.
  const auto m = note(p, "angoisse angoisse angoisse");
  index(m);
  EXPECT_EQ(run("angoisse").notes.at(0).note_id, m);
}

// Documents the index still holds for a patient deleted since (their removal
// is queued to the worker) rank first here; the fifty notes come from the
// live candidates behind them, best first.
TEST_F(Search, NotesOfRecordsDeletedSinceIndexingAreSkippedForTheNextBest) {
  const auto q = patient("Marc", "PETIT");
  // More deleted notes than the fifty returned: a limit applied before the check for live records
  // would leave nothing to show.
  for (int i = 0; i < 55; ++i) index(note(q, "angoisse angoisse angoisse"));
  std::vector<std::int64_t> live;
  for (int i = 0; i < 52; ++i) {
    // The first two live notes hold the word twice and so outrank the others; their order between
    // themselves is left open.
    live.push_back(note(p, i < 2 ? "angoisse angoisse" : "angoisse"));
    index(live.back());
  }
  // Nothing is reindexed after this, so the index still holds the 55 documents.
  delete_patient(q);
  auto r = run("angoisse");
  ASSERT_EQ(r.notes.size(), 50u);
  EXPECT_TRUE(r.notes[0].note_id == live[0] || r.notes[0].note_id == live[1]);
  for (std::size_t i = 0; i < r.notes.size(); ++i) {
    EXPECT_EQ(r.notes[i].patient_id, p);
    if (i > 0) {
      EXPECT_GE(r.notes[i - 1].score, r.notes[i].score);
    }
  }
}

TEST_F(Search, SemanticNotesNearEnoughOfLiveRecordsOnly) {
  const auto near = chunks_of(note(p, "proche"))[0];
  const auto far = chunks_of(note(p, "loin"))[0];
  const auto q = patient("Marc", "PETIT");
  const auto deleted = chunks_of(note(q, "supprimé"))[0];
  delete_patient(q);
  // The last field is the distance, and the score is 1 minus it. The deleted patient's chunk and
  // the unknown 424242 are dropped although they are nearest; the same far chunk is refused at
  // 0.66 and accepted at 0.65.
  std::vector<ai::VectorHit> hits = {
      {near, 0, p, 0.5f}, {deleted, 0, q, 0.1f}, {far, 0, p, 0.66f}, {424242, 0, p, 0.2f}, {far, 0, p, 0.65f}};
  auto c = db.connection();
  auto notes = search::semantic_search_notes(*c, hits);
  ASSERT_TRUE(notes);
  ASSERT_EQ(notes->size(), 2u);
  EXPECT_EQ((*notes)[0].chunk_id, near);
  // Distances are floats, so the scores are compared with a tolerance.
  EXPECT_NEAR((*notes)[0].score, 0.5, 1e-6);
  EXPECT_EQ((*notes)[0].match_source, "semantic");
  EXPECT_FALSE((*notes)[0].chunk_index.has_value());
  EXPECT_EQ((*notes)[1].chunk_id, far);  // 0.65 is kept
  EXPECT_NEAR((*notes)[1].score, 0.35, 1e-6);
}
