// Concepts and their mentions through the real command table: found again by
// their normal form, listed per patient, mentions kept once per place, and
// gone with their note (a deleted session) and their patient. Refusals are
// plain texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/app_state.h"
#include "support/command_runner.h"
#include "support/log_capture.h"
#include "support/practice_db.h"

namespace {

using namespace tolvarin;
using app::Json;
using ::testing::ElementsAre;

// Each test gets its own database, already unlocked, and a runner over the state. The helpers
// insert patients, sessions, notes and chunks directly in SQL, while concepts and mentions go
// through the commands under test.
struct ConceptCommands : ::testing::Test {
  test::PracticeDb db;
  // Reads db while the members are being initialised, so db must stay declared before state.
  std::shared_ptr<app::AppState> state = [this] {
    app::AppStateInit init;
    init.db_path = db.handle().path;
    init.keys_dir = db.handle().path.parent_path() / "keys";
    return std::make_shared<app::AppState>(std::move(init));
  }();
  test::CommandRunner runner{state, std::make_shared<test::NoEvents>()};
  // One counter serves patients and notes, so their legacy ids do not collide: a first patient is
  // 1-p, and a note after it 2-n with its chunk 2-c.
  int legacy = 0;

  ConceptCommands() { state->database.store(db.handle()); }

  // Returns -1 when the query fails, a number no count can equal, so the caller's comparison fails
  // as well.
  std::int64_t value(const std::string& sql, db::Params params = {}) {
    auto c = db.connection();
    auto r = c->query_value<std::int64_t>(sql, params);
    EXPECT_TRUE(r) << sql;
    return r.value_or(-1);
  }
  // Returns the id as text because the concept commands take ids as strings. Commands that take a
  // number, such as delete_patient, need it converted back.
  std::string patient(const std::string& last) {
    auto c = db.connection();
    EXPECT_TRUE(
        c->execute("INSERT INTO patient (legacy_id, first_name, last_name, created_at, updated_at) "
                   "VALUES (?1, 'A', ?2, 'x', 'x')",
                   {std::to_string(++legacy) + "-p", last}));
    // Read on the connection that did the insert, since SQLite keeps the last rowid per
    // connection.
    return std::to_string(c->last_insert_rowid());
  }
  // A session with its note (and one chunk); returns {session, note, chunk}.
  struct Note {
    // The session id stays a number, as delete_session takes it. The other two are text, as the
    // mention commands take them.
    std::int64_t session;
    std::string note;
    std::string chunk;
  };
  // session_date_ms is stored on the note and is the date by which mentions are ordered. It is
  // independent of the session's own start, which is made up below.
  Note note(const std::string& patient_id, std::int64_t session_date_ms, const std::string& text) {
    const std::int64_t pid = std::stoll(patient_id);
    // The day comes from the counter: after two patients legacy is 2, giving 2026-03-03T10h00. Up
    // to eight notes in a row get different days.
    const std::int64_t session =
        db.add_session({pid, std::string("2026-03-0").append(std::to_string(1 + legacy % 8)).append("T10h00")});
    auto c = db.connection();
    const std::string tag = std::to_string(++legacy);
    // The raw content is wrapped in a paragraph tag while the chunk keeps the bare text, so a
    // snippet shows which of the two it was cut from.
    EXPECT_TRUE(c->execute(
        "INSERT INTO session_note (legacy_id, session_id, patient_id, session_date, content_raw, content_hash, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'h', 'x', 'x')",
        {tag + "-n", session, pid, session_date_ms, "<p>" + text + "</p>"}));
    // Must be read before the chunk is inserted, since that insert replaces the connection's last
    // rowid.
    const auto note_id = c->last_insert_rowid();
    EXPECT_TRUE(
        c->execute("INSERT INTO note_chunk (legacy_id, note_id, patient_id, chunk_index, text_plain, "
                   "created_at, updated_at) VALUES (?1, ?2, ?3, 0, ?4, 'x', 'x')",
                   {tag + "-c", note_id, pid, text}));
    return {session, std::to_string(note_id), std::to_string(c->last_insert_rowid())};
  }
  Json upsert(Json input) { return runner.ok("upsert_concept", {{"input", std::move(input)}}); }
  // Keeps the order the command returned, so tests can check the sorting as well as the content.
  std::vector<std::string> labels(const std::string& patient_id) {
    std::vector<std::string> out;
    for (const auto& c : runner.ok("list_patient_concepts", {{"patientId", patient_id}})) out.push_back(c["label"]);
    return out;
  }
  // The outer argument is conceptId, but the fields inside the mention use snake case, such as
  // note_id.
  Json mention(const std::string& concept_id, Json m) {
    return runner.ok("create_concept_mention", {{"conceptId", concept_id}, {"mention", std::move(m)}});
  }
};

TEST_F(ConceptCommands, UpsertFindsTheConceptByItsNormalForm) {
  test::LogCapture logs;
  // The spaces around the label and the type are there to be trimmed. The type is sent as
  // concept_type and comes back as type.
  const Json first = upsert({{"label", "  Anxiété   de performance "}, {"concept_type", " theme "}});
  EXPECT_EQ(first["type"], "theme");
  EXPECT_TRUE(first["patient_id"].is_null());
  // Only the outer spaces are cut from the label, and the run of three inside stays. The normal
  // form below also lowers the case, strips the accents and reduces that run to one space.
  EXPECT_EQ(first["label"], "Anxiété   de performance");
  EXPECT_EQ(first["normalized"], "anxiete de performance");
  EXPECT_TRUE(first["id"].is_string());
  const Json again = upsert({{"label", "anxiete de performance"}, {"concept_type", "theme"}});
  EXPECT_EQ(again, first);  // first label and created_at win

  // Same label as a tag, and as the person of two patients: other concepts.
  const std::string a = patient("Martin"), b = patient("Durand");
  // The type is part of what identifies a concept: the same normal form under tag gets a row of
  // its own.
  EXPECT_NE(upsert({{"label", "Anxiété de performance"}, {"concept_type", "tag"}})["id"], first["id"]);
  const Json pa = upsert({{"label", "Léa"}, {"concept_type", "person"}, {"patient_id", a}});
  const Json pb = upsert({{"label", "Léa"}, {"concept_type", "person"}, {"patient_id", b}});
  // Person concepts are kept per patient, so the same first name for two patients gives two ids.
  EXPECT_NE(pa["id"], pb["id"]);
  EXPECT_EQ(pa["patient_id"], a);
  // One theme, one tag and two persons; the repeated theme added no row.
  EXPECT_EQ(value("SELECT COUNT(*) FROM concept"), 4);

  // Events carry the type, never the label.
  auto started = logs.with_message("upsert_concept started");
  ASSERT_FALSE(started.empty());
  // The first call sent the type with spaces around it, and the event carries it trimmed.
  EXPECT_EQ(started[0].field("concept_type"), "theme");
  // Five calls succeeded for four concepts, because finding an existing one counts as a success
  // too.
  EXPECT_EQ(logs.with_message("upsert_concept succeeded").size(), 5u);
  EXPECT_EQ(logs.all_text().find("Anxi"), std::string::npos);
  EXPECT_EQ(logs.all_text().find("Léa"), std::string::npos);
}

TEST_F(ConceptCommands, RefusalsArePlainTexts) {
  const std::string a = patient("Martin");
  const std::string gone = patient("Parti");
  // A patient marked deleted is still in the table, but must be refused in the same words as one
  // that does not exist.
  ASSERT_TRUE(db.connection()->execute("UPDATE patient SET deleted_at = 'x' WHERE id = ?1", {std::stoll(gone)}));
  struct Case {
    Json input;
    std::string text;
  };
  // The type is case-sensitive, so Person is refused. A missing patient_id and a null one get the
  // same answer. A label of three hyphens is not blank, but nothing is left of it in normal form,
  // so it has its own refusal. An id such as abc that is not a number is reported as a patient not
  // found.
  const Case cases[] = {
      {{{"label", "x"}, {"concept_type", "Person"}}, "concept type must be one of: theme, person, tag"},
      {{{"label", "x"}, {"concept_type", "person"}}, "person concepts require a patient_id"},
      {{{"label", "x"}, {"concept_type", "person"}, {"patient_id", nullptr}}, "person concepts require a patient_id"},
      {{{"label", "x"}, {"concept_type", "theme"}, {"patient_id", ""}},
       "theme/tag concepts must be global (no patient_id)"},
      {{{"label", "  "}, {"concept_type", "tag"}}, "label is required"},
      {{{"label", "---"}, {"concept_type", "tag"}}, "label produces empty normalized form"},
      {{{"label", "Léa"}, {"concept_type", "person"}, {"patient_id", ""}}, "patient not found: "},
      {{{"label", "Léa"}, {"concept_type", "person"}, {"patient_id", "999"}}, "patient not found: 999"},
      {{{"label", "Léa"}, {"concept_type", "person"}, {"patient_id", "abc"}}, "patient not found: abc"},
      {{{"label", "Léa"}, {"concept_type", "person"}, {"patient_id", gone}}, "patient not found: " + gone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runner.refusal("upsert_concept", {{"input", c.input}}), Json(c.text)) << c.input.dump();
  }
  // A patient id given as a number is refused at decoding.
  EXPECT_THAT(runner
                  .refusal("upsert_concept",
                           {{"input", {{"label", "x"}, {"concept_type", "person"}, {"patient_id", std::stoll(a)}}}})
                  .get<std::string>(),
              ::testing::HasSubstr("invalid args `input` for command `upsert_concept`"));
  // Counted after all the refusals above: none of them may leave a concept behind.
  EXPECT_EQ(value("SELECT COUNT(*) FROM concept"), 0);

  // Locked: validation first, then "database not unlocked", for every command.
  (void)state->database.take();
  // The database has just been taken out of the state. This answer can still be given because the
  // label is checked without it.
  EXPECT_EQ(runner.refusal("upsert_concept", {{"input", {{"label", "---"}, {"concept_type", "tag"}}}}),
            Json("label produces empty normalized form"));
  EXPECT_EQ(runner.refusal("upsert_concept", {{"input", {{"label", "x"}, {"concept_type", "tag"}}}}),
            Json("database not unlocked"));
  // Each row pairs a command with its arguments. The concept and mention ids need not exist, since
  // the lock is met before any lookup. The last row is refused even though its list of concepts
  // holds nothing to store.
  const Json locked[][2] = {
      {"list_patient_concepts", {{"patientId", a}}},
      {"get_concept_mentions", {{"patientId", a}, {"conceptId", "1"}}},
      {"delete_concept_mention", {{"mentionId", "1"}}},
      {"create_concept_mention", {{"conceptId", "1"}, {"mention", {{"note_id", "1"}, {"source", "user"}}}}},
      {"upsert_concept_and_mentions", {{"input", {{"note_id", "1"}, {"concepts", Json::array()}}}}},
  };
  for (const auto& call : locked) {
    EXPECT_EQ(runner.refusal(call[0].get<std::string>(), call[1]), Json("database not unlocked")) << call[0];
  }
}

// A place is the concept, the note, the chunk if there is one, and the source. Positions and
// confidence are not part of it, so they cannot make a second row.
TEST_F(ConceptCommands, MentionsAreKeptOncePerPlaceAndListedNewestFirst) {
  const std::string a = patient("Martin"), b = patient("Durand");
  const Note older = note(a, 1'000, "Il parle de son deuil depuis la mort de son père l'an dernier.");
  // With its tags this note is 157 characters long, enough for the snippet to be cut.
  const Note newer = note(a, 2'000, std::string(150, 'z'));
  const Note other = note(b, 3'000, "Deuil chez un autre patient.");
  const std::string deuil = upsert({{"label", "Deuil"}, {"concept_type", "theme"}})["id"];

  const Json m1 = mention(deuil, {{"note_id", older.note},
                                  {"chunk_id", older.chunk},
                                  {"from_pos", 15},
                                  {"to_pos", 20},
                                  {"source", " llm "},
                                  {"confidence", 0.8}});
  // The source was sent with spaces around it and is stored trimmed, which is why the plain llm in
  // the next call matches the same row.
  EXPECT_EQ(m1["source"], "llm");
  EXPECT_EQ(m1["concept_id"], deuil);
  EXPECT_EQ(m1["chunk_id"], older.chunk);
  // The same place and source: the stored row, its positions unchanged.
  const Json again = mention(deuil, {{"note_id", older.note},
                                     {"chunk_id", older.chunk},
                                     {"from_pos", 1},
                                     {"to_pos", 2},
                                     {"source", "llm"},
                                     {"confidence", 7.5}});
  // The whole row is compared, so the new positions and the new confidence were all set aside, and
  // no second row was made.
  EXPECT_EQ(again, m1);
  // Another source, or no chunk: new rows; odd positions are stored as given.
  const Json m2 = mention(deuil, {{"note_id", older.note}, {"chunk_id", older.chunk}, {"source", "user"}});
  // Same note and source as m1, but without a chunk, and that alone makes it another place. An end
  // before the start is accepted.
  const Json m3 = mention(deuil, {{"note_id", older.note}, {"from_pos", 9}, {"to_pos", -4}, {"source", "llm"}});
  EXPECT_EQ(m3["from_pos"], 9);
  EXPECT_EQ(m3["to_pos"], -4);
  EXPECT_TRUE(m3["chunk_id"].is_null());
  mention(deuil, {{"note_id", newer.note}, {"source", "rule"}});
  mention(deuil, {{"note_id", other.note}, {"source", "rule"}});
  // m1, m2 and m3 on the older note, one on the newer note and one on the other patient's; the
  // repeated call added none.
  EXPECT_EQ(value("SELECT COUNT(*) FROM concept_mention"), 5);

  // Sources are case-sensitive, like concept types.
  EXPECT_EQ(runner.refusal("create_concept_mention",
                           {{"conceptId", deuil}, {"mention", {{"note_id", older.note}, {"source", "User"}}}}),
            Json("source must be one of: llm, user, rule"));
  // The command does not look the concept up by itself in a way the caller can see: the database's
  // foreign key refuses the row, and its text is passed on unchanged.
  EXPECT_EQ(runner.refusal("create_concept_mention",
                           {{"conceptId", "999"}, {"mention", {{"note_id", older.note}, {"source", "user"}}}}),
            Json("FOREIGN KEY constraint failed"));
  EXPECT_THAT(runner
                  .refusal("create_concept_mention",
                           {{"conceptId", deuil},
                            {"mention", {{"note_id", older.note}, {"from_pos", 3.0}, {"source", "user"}}}})
                  .get<std::string>(),
              ::testing::HasSubstr("invalid args `mention`"));

  const Json listed = runner.ok("get_concept_mentions", {{"patientId", a}, {"conceptId", deuil}});
  // Three mentions on the older note and one on the newer. Fatal on failure because the rows are
  // indexed below.
  ASSERT_EQ(listed.size(), 4u);  // not the other patient's
  // The newer note comes first by its session date of 2000.
  EXPECT_EQ(listed[0]["session_date"], 2'000);
  // This mention names no chunk, so the snippet is taken from the raw note: 3 characters of
  // opening tag and 117 of text, ending before the closing tag.
  EXPECT_EQ(listed[0]["note_snippet"], std::string("<p>").append(117, 'z'));  // the raw note's first 120 characters
  EXPECT_EQ(listed[1]["session_date"], 1'000);
  // The three remaining rows share one session date, so no order among them is assumed. Each is
  // told apart by whether it has a chunk.
  for (std::size_t i = 1; i < 4; ++i) {
    const std::string snippet = listed[i]["note_snippet"];
    if (listed[i]["chunk_id"].is_null()) {
      EXPECT_EQ(snippet.rfind("<p>Il parle", 0), 0u);  // the raw note
    } else {
      EXPECT_EQ(snippet.rfind("Il parle", 0), 0u);  // the chunk's text, whole when shorter
    }
  }
  EXPECT_EQ(runner.ok("get_concept_mentions", {{"patientId", a}, {"conceptId", deuil}, {"limit", 1}}).size(), 1u);
  // A limit of 0 means no rows, not an absence of limit. A negative one, below, is refused at
  // decoding.
  EXPECT_EQ(runner.ok("get_concept_mentions", {{"patientId", a}, {"conceptId", deuil}, {"limit", 0}}).size(), 0u);
  EXPECT_THAT(runner.refusal("get_concept_mentions", {{"patientId", a}, {"conceptId", deuil}, {"limit", -1}})
                  .get<std::string>(),
              ::testing::HasSubstr("invalid args `limit`"));

  // Deleting: null whether a row went or not.
  EXPECT_TRUE(runner.ok("delete_concept_mention", {{"mentionId", m2["id"]}}).is_null());
  EXPECT_TRUE(runner.ok("delete_concept_mention", {{"mentionId", m2["id"]}}).is_null());
  // An id that is not a number is treated like one that matches no row.
  EXPECT_TRUE(runner.ok("delete_concept_mention", {{"mentionId", "not a number"}}).is_null());
  // Three delete calls removed one row out of five.
  EXPECT_EQ(value("SELECT COUNT(*) FROM concept_mention"), 4);
}

TEST_F(ConceptCommands, PatientListAndWhatDeletionTakesAway) {
  const std::string a = patient("Martin"), b = patient("Durand");
  const Note first = note(a, 1'000, "premier");
  const Note second = note(a, 2'000, "second");
  const Note others = note(b, 3'000, "autre");
  const std::string zoe = upsert({{"label", "Zoé"}, {"concept_type", "person"}, {"patient_id", a}})["id"];
  const std::string anx = upsert({{"label", "anxiété"}, {"concept_type", "theme"}})["id"];
  const std::string ecole = upsert({{"label", "école"}, {"concept_type", "tag"}})["id"];
  // Themes are shared by all patients, so this one must stay off the first patient's list because
  // it is mentioned only in the second patient's note.
  const std::string only_b = upsert({{"label", "travail"}, {"concept_type", "theme"}})["id"];
  // The same theme is mentioned in two notes, so it survives on the list when one of them is
  // deleted.
  for (const Note* n : {&first, &second}) mention(anx, {{"note_id", n->note}, {"source", "llm"}});
  // This tag is mentioned in the second note alone, so it disappears together with that note.
  mention(ecole, {{"note_id", second.note}, {"chunk_id", second.chunk}, {"source", "user"}});
  mention(only_b, {{"note_id", others.note}, {"source", "llm"}});

  // Byte order: capitals, then small letters, then accented ones; a theme
  // mentioned twice is listed once; the person without mention is listed.
  EXPECT_THAT(labels(a), ElementsAre("Zoé", "anxiété", "école"));
  // The person concept of the first patient does not show here, though it needs no mention to be
  // listed for its own patient.
  EXPECT_THAT(labels(b), ElementsAre("travail"));
  // A patient id that is not a number, or that matches nobody, gives an empty list and not a
  // refusal.
  EXPECT_TRUE(labels("not a number").empty());
  EXPECT_TRUE(labels("999").empty());

  // A note marked deleted hides what only it mentions.
  {
    // The block ends this connection's use before the next command runs.
    auto c = db.connection();
    ASSERT_TRUE(c->execute("UPDATE session_note SET deleted_at = 'x' WHERE id = ?1", {std::stoll(second.note)}));
  }
  EXPECT_THAT(labels(a), ElementsAre("Zoé", "anxiété"));
  // The concept has two mentions, but the one in the deleted note is no longer returned.
  EXPECT_EQ(runner.ok("get_concept_mentions", {{"patientId", a}, {"conceptId", anx}}).size(), 1u);

  // Deleting the session deletes its note and the note's mentions.
  ASSERT_TRUE(runner.ok("delete_session", {{"id", second.session}}).is_null());
  // Counted in the table itself, so the rows are really gone and not just hidden from the lists as
  // they were a moment ago.
  EXPECT_EQ(value("SELECT COUNT(*) FROM concept_mention WHERE note_id = ?1", {std::stoll(second.note)}), 0);
  // Of the four mentions the second note held two. What remains is one in the first note and one
  // in the other patient's.
  EXPECT_EQ(value("SELECT COUNT(*) FROM concept_mention"), 2);

  // Deleting the patient takes its concepts and mentions off every list.
  ASSERT_TRUE(runner.ok("delete_patient", {{"id", std::stoll(a)}}).is_null());
  EXPECT_TRUE(labels(a).empty());
  EXPECT_TRUE(runner.ok("get_concept_mentions", {{"patientId", a}, {"conceptId", anx}}).empty());
  // Deleting one patient leaves the other's mentions and the shared theme in place.
  EXPECT_THAT(labels(b), ElementsAre("travail"));
}

TEST_F(ConceptCommands, ConceptsAndMentionsOfOneNoteInOneCall) {
  test::LogCapture logs;
  const std::string a = patient("Martin");
  const Note n = note(a, 1'000, "texte");
  const Note elsewhere = note(a, 2'000, "ailleurs");
  const Json empty =
      runner.ok("upsert_concept_and_mentions", {{"input", {{"note_id", n.note}, {"concepts", Json::array()}}}});
  EXPECT_TRUE(empty.empty());
  // An empty list of concepts is still a full call: it is logged as started and answers with an
  // empty list.
  ASSERT_EQ(logs.with_message("upsert_concept_and_mentions started").size(), 1u);
  EXPECT_EQ(logs.with_message("upsert_concept_and_mentions started")[0].field("concept_count"), "0");

  // The first mention names another note, but the call's own note replaces it. It then equals the
  // second one, with the same chunk and source, and is stored once. With the user mention and the
  // rule mention that has no chunk, that makes three rows.
  const Json input = {
      {"note_id", n.note},
      {"concepts",
       {{{"label", "Deuil"},
         {"concept_type", "theme"},
         {"mentions",
          {{{"note_id", elsewhere.note}, {"chunk_id", n.chunk}, {"source", "llm"}},
           {{"note_id", n.note}, {"chunk_id", n.chunk}, {"source", "llm"}},
           {{"note_id", n.note}, {"chunk_id", n.chunk}, {"source", "user"}}}}},
        {{"label", "deuil"}, {"concept_type", "theme"}, {"mentions", {{{"note_id", n.note}, {"source", "rule"}}}}},
        {{"label", "Léa"}, {"concept_type", "person"}, {"patient_id", a}, {"mentions", Json::array()}}}}};
  const Json saved = runner.ok("upsert_concept_and_mentions", {{"input", input}});
  // One result per entry sent, in the same order, even when two entries turn out to be the same
  // concept.
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_EQ(saved[0], saved[1]);  // one concept, found the second time
  EXPECT_EQ(saved[2]["type"], "person");
  // Every mention under the call's note; the repeated one stored once.
  EXPECT_EQ(value("SELECT COUNT(*) FROM concept_mention WHERE note_id = ?1", {std::stoll(n.note)}), 3);
  // The total equals the count for this note, so nothing was stored under the other note named in
  // the input.
  EXPECT_EQ(value("SELECT COUNT(*) FROM concept_mention"), 3);
  // Again: nothing new.
  EXPECT_EQ(runner.ok("upsert_concept_and_mentions", {{"input", input}}), saved);
  // Sending the same input again is harmless: the concepts are found by their normal form and the
  // mentions by their place.
  EXPECT_EQ(value("SELECT COUNT(*) FROM concept_mention"), 3);
  // The panel sees them.
  EXPECT_THAT(labels(a), ElementsAre("Deuil", "Léa"));

  // A bad source in the second entry: what came before stays.
  const Json bad = {
      {"note_id", n.note},
      {"concepts",
       {{{"label", "Sommeil"}, {"concept_type", "theme"}, {"mentions", {{{"note_id", n.note}, {"source", "llm"}}}}},
        {{"label", "Travail"},
         {"concept_type", "tag"},
         {"mentions", {{{"note_id", n.note}, {"source", "user"}}, {{"note_id", n.note}, {"source", "robot"}}}}}}}};
  // The refused source is in the last mention of the last entry, so everything before it has been
  // handled by then.
  EXPECT_EQ(runner.refusal("upsert_concept_and_mentions", {{"input", bad}}),
            Json("source must be one of: llm, user, rule"));
  // The tag whose second mention was refused is kept as well. The entries are not undone together,
  // so a caller that gets a refusal may find part of its input stored.
  EXPECT_EQ(value("SELECT COUNT(*) FROM concept WHERE normalized IN ('sommeil', 'travail')"), 2);
  // The three from before, one for the first entry, and the accepted user mention of the second.
  EXPECT_EQ(value("SELECT COUNT(*) FROM concept_mention"), 5);
  EXPECT_EQ(logs.with_message("upsert_concept_and_mentions failed").size(), 1u);

  // A note that does not exist: the foreign key's text.
  const Json nowhere = {
      {"note_id", "999"},
      {"concepts",
       {{{"label", "Peur"}, {"concept_type", "theme"}, {"mentions", {{{"note_id", "1"}, {"source", "llm"}}}}}}}};
  // The missing note is the one given for the call. The note_id inside the mention is set aside
  // here too, so it does not rescue the row.
  EXPECT_EQ(runner.refusal("upsert_concept_and_mentions", {{"input", nowhere}}), Json("FOREIGN KEY constraint failed"));
  // A person of a patient that does not exist: refused as upsert_concept refuses it.
  const Json stranger = {
      {"note_id", n.note},
      {"concepts", {{{"label", "Paul"}, {"concept_type", "person"}, {"patient_id", "999"}, {"mentions", Json::array()}}}}};
  // The entry has no mentions, so it is the concept itself that is refused, and the text is the
  // same as for a single upsert.
  EXPECT_EQ(runner.refusal("upsert_concept_and_mentions", {{"input", stranger}}), Json("patient not found: 999"));
}

}  // namespace
