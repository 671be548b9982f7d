// The full-text index inside the database: created at opening (and replaced
// when its layout is another build's), one document per live chunk, the
// documents of a note or a patient rewritten as the database holds them, a
// full sync that removes what should not be there, and the meta row.
#include "services/search/fulltext_index.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <stop_token>

#include "services/ai/notes_fixture.h"
#include "services/search/global_search.h"

using namespace tolvarin;

namespace {

struct FullText : test::NotesFixture {
  std::int64_t p = 0;
  void SetUp() override {
    p = patient("Louise", "DURAND");
    auto opened = search::open_search_index(db.handle().pool_handle());
    ASSERT_TRUE(opened) << opened.error().display();
  }
  // The chunk ids the index finds for `typed`, best first.
  std::vector<std::int64_t> found(const std::string& typed) {
    auto c = db.connection();
    auto r = search::search_global_internal(*c, search::like_pattern(typed), typed, true);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    std::vector<std::int64_t> ids;
    for (const auto& n : r.value_or(GlobalSearchResponse{}).notes) ids.push_back(n.chunk_id.value_or(0));
    return ids;
  }
  std::int64_t docs() { return value<std::int64_t>("SELECT COUNT(*) FROM note_search_doc"); }
  std::int64_t fts_rows() { return value<std::int64_t>("SELECT COUNT(*) FROM note_search"); }
};

}  // namespace

TEST_F(FullText, TablesAreMadeAtOpeningAndNotAsAMigration) {
  EXPECT_EQ(value<std::int64_t>("PRAGMA user_version"), 36);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('note_search', 'note_search_doc')"),
            2);
  // Opening again keeps what is there.
  const auto n = note(p, "angoisse");
  {
    auto c = db.connection();
    ASSERT_TRUE(search::reindex_note(*c, n));
  }
  ASSERT_TRUE(search::open_search_index(db.handle().pool_handle()));
  EXPECT_EQ(docs(), 1);
}

TEST_F(FullText, ATableOfAnotherLayoutIsReplacedByAnEmptyOne) {
  const auto n = note(p, "angoisse");
  {
    auto c = db.connection();
    ASSERT_TRUE(search::reindex_note(*c, n));
  }
  sql("DROP TABLE note_search");
  sql("CREATE VIRTUAL TABLE note_search USING fts5(body)");
  sql("INSERT INTO note_search (rowid, body) VALUES (999, 'ancien')");
  ASSERT_TRUE(search::open_search_index(db.handle().pool_handle()));
  EXPECT_EQ(docs(), 0);
  EXPECT_EQ(fts_rows(), 0);
}

TEST_F(FullText, ANoteIsIndexedChunkByChunkAndRewrittenAsItIsNow) {
  std::string long_text(950, 'x');
  long_text += " angoisse du soir " + std::string(950, 'y');
  const auto n = note(p, long_text);
  auto c = db.connection();
  ASSERT_EQ(*search::reindex_note(*c, n), 3u);
  EXPECT_EQ(found("angoisse").size(), 2u);          // the word sits in the overlap of two windows
  EXPECT_EQ(found("ANGOISSE"), found("angoissé"));  // case and accents do not count

  // Saved again with another text: the old documents go.
  save_note(session_of(n), "un sommeil agité");
  ASSERT_EQ(*search::reindex_note(*c, n), 1u);
  EXPECT_TRUE(found("angoisse").empty());
  EXPECT_EQ(found("sommeil"), chunks_of(n));
  EXPECT_EQ(docs(), 1);

  // Indexing twice leaves one document per chunk.
  ASSERT_TRUE(search::reindex_note(*c, n));
  EXPECT_EQ(docs(), 1);
  EXPECT_EQ(fts_rows(), 1);
}

TEST_F(FullText, DeletedNotesAndPatientsLoseTheirDocuments) {
  const auto q = patient("Marc", "PETIT");
  const auto mine = note(p, "cauchemar");
  const auto theirs = note(q, "cauchemar");
  auto c = db.connection();
  ASSERT_TRUE(search::reindex_note(*c, mine));
  ASSERT_TRUE(search::reindex_note(*c, theirs));
  EXPECT_EQ(found("cauchemar").size(), 2u);

  delete_patient(q);
  // Even before the worker runs, a search never shows the deleted patient's note.
  EXPECT_EQ(found("cauchemar"), chunks_of(mine));
  ASSERT_EQ(*search::reindex_patient(*c, q), 0u);
  EXPECT_EQ(docs(), 1);

  delete_session_of(mine);  // the note goes with its session
  EXPECT_TRUE(found("cauchemar").empty());
  ASSERT_EQ(*search::reindex_note(*c, mine), 0u);
  EXPECT_EQ(docs(), 0);
  EXPECT_EQ(fts_rows(), 0);
}

TEST_F(FullText, TheFullSyncRemovesWhatShouldNotBeThereAndWritesWhatIsMissing) {
  const auto q = patient("Marc", "PETIT");
  const auto live = note(p, "tristesse");
  const auto renamed = note(q, "colère");
  const auto of_deleted = note(patient("Zoé", "MARTIN"), "rêve");
  auto c = db.connection();
  for (auto n : {live, renamed, of_deleted}) ASSERT_TRUE(search::reindex_note(*c, n));
  // A document of a chunk that no longer exists, a renamed patient, a deleted
  // patient, and a note never indexed.
  sql("INSERT INTO note_search (rowid, body) VALUES (4242, 'fantôme')");
  sql("UPDATE patient SET first_name = 'Marcel' WHERE id = ?1", {q});
  delete_patient(value<std::int64_t>("SELECT id FROM patient WHERE first_name = 'Zoé'"));
  const auto missing = note(p, "famille");

  auto synced = search::sync_search_index(*c);
  ASSERT_TRUE(synced) << synced.error().display();
  EXPECT_EQ(synced->removed, 3u);  // the ghost, the renamed patient's old document, the deleted patient's
  EXPECT_EQ(synced->written, 2u);  // the renamed patient's new document, the missing note
  EXPECT_EQ(docs(), 3);
  EXPECT_EQ(fts_rows(), 3);
  EXPECT_TRUE(found("fantôme").empty());
  EXPECT_EQ(found("Marcel"), chunks_of(renamed));  // names are searched too
  EXPECT_EQ(found("famille"), chunks_of(missing));

  auto again = search::sync_search_index(*c);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->removed + again->written, 0u);
}

TEST_F(FullText, AStopEndsTheSyncBetweenTwoTransactionsAndALaterSyncCompletesIt) {
  // More chunks than one transaction of the sync writes.
  for (int i = 0; i < 3; ++i) note(p, text_of_chunks(120));
  const auto chunks = value<std::int64_t>("SELECT COUNT(*) FROM note_chunk");
  auto c = db.connection();
  // The stop is asked for as the sync's first transaction commits.
  std::stop_source stop;
  sqlite3_commit_hook(
      c->raw(),
      [](void* source) {
        static_cast<std::stop_source*>(source)->request_stop();
        return 0;
      },
      &stop);
  auto cut = search::sync_search_index(*c, stop.get_token());
  sqlite3_commit_hook(c->raw(), nullptr, nullptr);
  ASSERT_TRUE(cut) << cut.error().display();
  EXPECT_TRUE(cut->stopped);
  EXPECT_GT(cut->written, 0u);
  EXPECT_EQ(docs(), static_cast<std::int64_t>(cut->written));  // what it wrote is committed
  EXPECT_LT(docs(), chunks);

  auto rest = search::sync_search_index(*c);
  ASSERT_TRUE(rest);
  EXPECT_FALSE(rest->stopped);
  EXPECT_EQ(docs(), chunks);
  EXPECT_EQ(fts_rows(), chunks);
}

TEST_F(FullText, OrdinaryFrenchTextNeverFailsTheSearch) {
  const auto n = note(p, "L'enfant pré-adolescent a dit « non » — puis (enfin) : d'accord.");
  auto c = db.connection();
  ASSERT_TRUE(search::reindex_note(*c, n));
  for (const char* typed : {"l'enfant", "pré-adolescent", "« non »", "(enfin", "d'accord.", "\"", "—", "a AND", "NEAR(",
                            "*", "enfant*", "-", "+", "col:", "'", "\"l'enfant\""}) {
    SCOPED_TRACE(typed);
    found(typed);  // answered without an error
  }
  EXPECT_EQ(found("l'enfant"), chunks_of(n));
  EXPECT_EQ(found("pre-adolescent"), chunks_of(n));
  EXPECT_TRUE(found("\"enfant l\"").empty());
}

TEST_F(FullText, MetaRowStatementsAndTheFlagReadBack) {
  auto c = db.connection();
  ASSERT_TRUE(search::ensure_search_index_meta(*c));
  EXPECT_EQ(value<std::int64_t>("SELECT schema_version FROM search_index_meta"), 1);  // the migration's row stays
  ASSERT_TRUE(search::set_search_rebuild_flags(*c, true, false));
  EXPECT_TRUE(*search::search_rebuild_required(*c));
  ASSERT_TRUE(search::set_search_rebuild_flags(*c, false, true));
  ASSERT_TRUE(search::mark_search_indexed(*c));
  EXPECT_EQ(value<std::string>("SELECT rebuild_required || rebuild_in_progress || length(last_indexed_at) FROM "
                               "search_index_meta"),
            "0019");
}
