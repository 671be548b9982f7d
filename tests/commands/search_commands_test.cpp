// Global and patient search through the real command table, over an
// unlocked session whose workers really run: the tiny model fetched from the
// hub stand-in, the full-text index inside the database, the vector index in
// memory. Deleted records are never found, a restored database or a new
// model is indexed again, searches answer while the workers index, and no
// file of the data folder holds a note's words in the clear.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "runtime/session.h"
#include "runtime/session_start.h"
#include "app/setup.h"
#include "services/ai/embedding_provider.h"
#include "services/sessions/session_notes.h"
#include "support/command_runner.h"
#include "support/log_capture.h"
#include "support/model_hub.h"
#include "support/practice_db.h"

namespace {

using namespace std::chrono_literals;
using namespace tolvarin;
using app::Json;

class StatusHandle final : public app::AppHandle {
 public:
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    if (name == "indexing://status") statuses_.push_back(payload.value("status", ""));
  }
  std::size_t count(const std::string& status) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(statuses_.begin(), statuses_.end(), status));
  }
  std::size_t total() {
    std::lock_guard lock(mutex_);
    return statuses_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> statuses_;
};

struct SearchCommands : ::testing::Test {
  test::PracticeDb db;
  std::filesystem::path data = db.handle().path.parent_path();
  test::ScopedEnv appdata{"APPDATA", data.string()};
  test::ModelHub hub;
  std::shared_ptr<StatusHandle> handle = std::make_shared<StatusHandle>();
  std::shared_ptr<app::AppState> new_state() {
    app::AppStateInit init;
    init.db_path = db.handle().path;
    init.keys_dir = data / "keys";
    return std::make_shared<app::AppState>(std::move(init));
  }
  std::shared_ptr<app::AppState> state = new_state();
  test::CommandRunner runner{state, handle};
  int legacy = 0;
  int minutes = 0;

  SearchCommands() { ai::reset_local_provider_for_tests(); }
  ~SearchCommands() override {
    app::teardown_unlocked_session(*state);
    (void)ai::RunningNoteWorker::wait_until_none_for_tests(std::chrono::seconds(10));
    ai::reset_local_provider_for_tests();
  }

  // The unlock's start of the session's services on the open database.
  void unlock() {
    state->database.store(db.open_again());
    auto started = app::start_session_services(handle, *state, "request");
    ASSERT_TRUE(started) << started.error();
  }
  void lock() { app::teardown_unlocked_session(*state); }

  // Waits until the embedding worker has reported `n` finished runs.
  void wait_ready(std::size_t n = 1) {
    for (int i = 0; i < 3000 && handle->count("ready") < n; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(handle->count("ready"), n);
  }
  // Waits until the full-text worker has nothing left to write.
  void wait_indexed() {
    for (int i = 0; i < 3000; ++i) {
      if (value("SELECT COUNT(*) FROM note_chunk nc JOIN session_note sn ON sn.id = nc.note_id "
                "JOIN patient p ON p.id = sn.patient_id WHERE sn.deleted_at IS NULL AND p.deleted_at IS NULL "
                "AND NOT EXISTS (SELECT 1 FROM note_search_doc d WHERE d.chunk_id = nc.id)") == 0 &&
          value("SELECT COUNT(*) FROM note_search_doc d WHERE NOT EXISTS (SELECT 1 FROM note_chunk nc "
                "JOIN session_note sn ON sn.id = nc.note_id JOIN patient p ON p.id = sn.patient_id "
                "WHERE nc.id = d.chunk_id AND sn.deleted_at IS NULL AND p.deleted_at IS NULL)") == 0 &&
          value("SELECT rebuild_in_progress FROM search_index_meta") == 0) {
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the full-text index did not catch up";
  }

  // Waits until both workers have caught up with the database: every live
  // chunk embedded and in the vector index, the full-text index in step.
  void settled() {
    wait_indexed();
    for (int i = 0; i < 3000; ++i) {
      const auto live = value(
          "SELECT COUNT(*) FROM note_chunk nc JOIN session_note sn ON sn.id = nc.note_id "
          "JOIN patient p ON p.id = sn.patient_id WHERE nc.embedding IS NOT NULL AND sn.deleted_at IS NULL "
          "AND p.deleted_at IS NULL");
      const auto pending = value(
          "SELECT COUNT(*) FROM note_chunk nc JOIN session_note sn ON sn.id = nc.note_id "
          "JOIN patient p ON p.id = sn.patient_id WHERE nc.embedding IS NULL AND sn.deleted_at IS NULL "
          "AND p.deleted_at IS NULL");
      // Notes not cut into chunks yet: before that, nothing is pending either.
      const auto unchunked = value(
          "SELECT COUNT(*) FROM session_note sn JOIN patient p ON p.id = sn.patient_id WHERE sn.deleted_at IS NULL "
          "AND p.deleted_at IS NULL AND trim(sn.content_raw) != '' "
          "AND NOT EXISTS (SELECT 1 FROM note_chunk nc WHERE nc.note_id = sn.id)");
      if (unchunked == 0 && pending == 0 && static_cast<std::size_t>(live) == state->vector_index.chunk_count()) {
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the embedding worker did not catch up";
  }

  std::int64_t value(const std::string& sql, db::Params params = {}) {
    auto c = db.connection();
    auto r = c->query_value<std::int64_t>(sql, params);
    EXPECT_TRUE(r) << sql;
    return r.value_or(-1);
  }
  std::int64_t patient(const std::string& first, const std::string& last) {
    auto c = db.connection();
    const std::string legacy_id = std::to_string(++legacy);
    EXPECT_TRUE(
        c->execute("INSERT INTO patient (legacy_id, first_name, last_name, created_at, updated_at) "
                   "VALUES (?1, ?2, ?3, 'x', 'x')",
                   {legacy_id, first, last}));
    return c->last_insert_rowid();
  }
  std::int64_t session(std::int64_t patient_id) {
    char start[32];
    const int m = minutes++;
    std::snprintf(start, sizeof start, "2026-03-%02dT%02dh00", 1 + (m / 10) % 28, 8 + m % 10);
    return db.add_session({patient_id, start});
  }
  // A note saved through the command, as the page saves it; returns the session.
  std::int64_t note(std::int64_t patient_id, const std::string& text) {
    const auto s = session(patient_id);
    EXPECT_EQ(runner.ok("update_session_note", {{"input", {{"session_id", s}, {"content_raw", text}}}}), nullptr);
    return s;
  }
  Json search(const std::string& query) { return runner.ok("search_global", {{"query", query}}); }
  // "<first two words of the note>:<match source>" of the notes found, in
  // their order.
  static std::string shown(const Json& n) {
    const std::string snippet = n["snippet"];
    std::string out(snippet, 0, snippet.find(' ', snippet.find(' ') + 1));
    out += ':';
    out += n["match_source"].get<std::string>();
    return out;
  }
  std::vector<std::string> notes_found(const std::string& query) {
    std::vector<std::string> out;
    const Json found = search(query);
    for (const auto& n : found["notes"]) out.push_back(shown(n));
    return out;
  }
};

}  // namespace

TEST_F(SearchCommands, WordsAndMeaningAreMergedIntoOneRankingWithPatientsByName) {
  const auto elodie = patient("Élodie", "Durand");
  const auto marc = patient("Marc", "Petit");
  unlock();
  wait_ready();
  note(elodie, "Elle décrit une forte angoisse le soir.");
  note(elodie, "Une anxiété diffuse.");
  note(marc, "Il parle de son école.");
  settled();

  const Json found = search("angoisse");
  std::vector<std::string> sources;
  double previous = 1e9;
  for (const auto& n : found["notes"]) {
    sources.push_back(shown(n));
    EXPECT_LE(n["score"].get<double>(), previous);  // best first
    previous = n["score"].get<double>();
  }
  // Found by its word and its meaning, and by its meaning alone; the third
  // note means something else.
  EXPECT_THAT(sources, ::testing::UnorderedElementsAre("Elle décrit:hybrid", "Une anxiété:semantic"));
  EXPECT_TRUE(found["patients"].empty());

  const Json by_name = search("  DURAND ");
  ASSERT_EQ(by_name["patients"].size(), 1u);
  EXPECT_EQ(by_name["patients"][0],
            Json({{"patient_id", elodie}, {"first_name", "Élodie"}, {"last_name", "Durand"}, {"snippet", nullptr}}));
  // A one-character query looks nothing up by words.
  EXPECT_TRUE(search("a")["patients"].empty());
}

TEST_F(SearchCommands, ADeletedNoteAndADeletedPatientAreNeverFoundAgain) {
  const auto elodie = patient("Élodie", "Durand");
  const auto marc = patient("Marc", "Petit");
  unlock();
  wait_ready();
  const auto school = note(marc, "Il parle de son école.");
  note(elodie, "Un cauchemar chaque nuit.");
  settled();
  ASSERT_EQ(notes_found("école").size(), 1u);
  const auto vectors = state->vector_index.chunk_count();

  // The session goes with its note: at once no search shows it …
  EXPECT_EQ(runner.ok("delete_session", {{"id", school}}), nullptr);
  EXPECT_TRUE(notes_found("école").empty());
  // … and the workers drop its document and its vector.
  settled();
  EXPECT_EQ(state->vector_index.chunk_count(), vectors - 1);

  EXPECT_EQ(runner.ok("delete_patient", {{"id", elodie}}), nullptr);
  EXPECT_TRUE(notes_found("cauchemar").empty());
  EXPECT_TRUE(search("durand")["patients"].empty());
  settled();
  EXPECT_EQ(value("SELECT COUNT(*) FROM note_search_doc"), 0);
  EXPECT_EQ(value("SELECT COUNT(*) FROM note_chunk WHERE embedding IS NOT NULL"), 0);
  EXPECT_EQ(state->vector_index.chunk_count(), 0u);

  // A later unlock's full rebuild brings neither back.
  lock();
  const auto runs = handle->count("ready");
  unlock();
  wait_ready(runs + 1);
  settled();
  EXPECT_TRUE(notes_found("cauchemar").empty());
  EXPECT_TRUE(notes_found("école").empty());
  EXPECT_EQ(value("SELECT COUNT(*) FROM note_chunk WHERE embedding IS NOT NULL"), 0);
}

TEST_F(SearchCommands, ARestoredDatabaseAndANewModelAreIndexedAgain) {
  const auto elodie = patient("Élodie", "Durand");
  unlock();
  wait_ready();
  note(elodie, "Une forte angoisse.");
  note(elodie, "Un rêve étrange.");
  settled();
  const std::string first_model = "SELECT COUNT(*) FROM note_chunk WHERE embedding_model_version = ?1";
  auto fingerprint = [&] {
    auto c = db.connection();
    return c->query_value<std::string>("SELECT embedding_model_version FROM note_chunk LIMIT 1").value_or("");
  };
  const std::string before = fingerprint();
  ASSERT_EQ(before.size(), 11u);
  lock();

  // A restored database: made before the full-text index existed, its
  // vectors from another model.
  {
    auto c = db.connection();
    auto dropped = c->exec("DROP TABLE note_search; DROP TABLE note_search_doc;");
    ASSERT_TRUE(dropped) << dropped.error().message;
    auto older = c->execute("UPDATE note_chunk SET embedding_model_version = 'older-model'");
    ASSERT_TRUE(older) << older.error().message;
  }
  const auto runs = handle->count("ready");
  unlock();
  wait_ready(runs + 1);
  settled();
  EXPECT_EQ(notes_found("angoisse"), std::vector<std::string>{"Une forte:hybrid"});
  EXPECT_EQ(value(first_model, {before}), 2);
  EXPECT_EQ(state->vector_index.chunk_count(), 2u);
  lock();

  // A new model (another vocabulary): every chunk is embedded again with it.
  test::TempDir other;
  std::filesystem::copy(test::tiny_model_dir(), other.path(), std::filesystem::copy_options::recursive);
  {
    std::ofstream vocab(other / "vocab.txt", std::ios::app);
    vocab << "nouveau\n";
  }
  test::ModelHub new_hub(other.path());
  // (A new version of the program fetches its new model into a cache folder
  // of its own; here the cache of the old one is simply emptied.)
  std::filesystem::remove_all(app::app_data_dir() / "models");
  ai::reset_local_provider_for_tests();
  unlock();
  wait_ready(runs + 2);
  settled();
  const std::string after = fingerprint();
  EXPECT_NE(after, before);
  EXPECT_EQ(value(first_model, {after}), 2);
  EXPECT_EQ(notes_found("anxiété"), std::vector<std::string>{"Une forte:semantic"});
}

TEST_F(SearchCommands, SearchesAnswerWhileTheWorkersIndex) {
  const auto elodie = patient("Élodie", "Durand");
  for (int i = 0; i < 40; ++i) {
    const auto s = session(elodie);
    std::string text = "séance ";
    text += std::to_string(i);
    text += " angoisse";
    auto r =
        sessions::write_session_note(db.connection().get(), s, text, sessions::note_content_hash(text), "2026-03-01T00:00:00Z");
    ASSERT_TRUE(r);
  }
  // The model takes a while to come: the embedding worker is busy while the
  // full-text worker indexes and the page searches.
  hub.server().script({{.status = 200}, {.status = 200, .delay = 1500ms}});
  unlock();
  std::size_t lexical_before_ready = 0;
  std::size_t answers = 0;
  while (handle->count("ready") == 0) {
    const Json found = search("angoisse");
    ++answers;
    // Before the model came, only the words find notes.
    if (handle->count("indexing") == 0) {
      for (const auto& n : found["notes"]) EXPECT_EQ(n["match_source"], "lexical");
      lexical_before_ready = std::max(lexical_before_ready, found["notes"].size());
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GT(answers, 1u);
  EXPECT_EQ(lexical_before_ready, 40u);  // the words were found before the meaning was ready
  wait_ready(1);
  std::size_t hybrid = 0;
  const Json after = search("angoisse");
  for (const auto& n : after["notes"]) hybrid += n["match_source"] == "hybrid";
  EXPECT_EQ(hybrid, 40u);
}

TEST_F(SearchCommands, ALockWhileBothWorkersIndexLeavesNothingThatOutlivesIt) {
  const auto elodie = patient("Élodie", "Durand");
  for (int i = 0; i < 300; ++i) {
    const std::string text = "séance " + std::to_string(i) + " angoisse";
    ASSERT_TRUE(sessions::write_session_note(db.connection().get(), session(elodie), text,
                                             sessions::note_content_hash(text), "2026-03-01T00:00:00Z"));
  }
  // Locked as the workers start, while the model loads, and once embedding
  // has begun; each time the state goes at once, its workers maybe still
  // ending.
  for (const std::string moment : {"", "loading_model", "indexing"}) {
    SCOPED_TRACE(moment);
    auto events = std::make_shared<StatusHandle>();
    auto session_state = new_state();
    session_state->database.store(db.open_again());
    ASSERT_TRUE(app::start_session_services(events, *session_state, "request"));
    for (int i = 0; i < 3000 && !moment.empty() && events->count(moment) == 0; ++i) std::this_thread::sleep_for(1ms);
    app::teardown_unlocked_session(*session_state);
    const std::size_t sent = events->total();
    const ai::VectorIndex index = session_state->vector_index;
    session_state.reset();
    ASSERT_TRUE(ai::RunningNoteWorker::wait_until_none_for_tests(30s));
    EXPECT_EQ(events->total(), sent);  // nothing told the page after the lock
    EXPECT_FALSE(index.has_index());
    EXPECT_EQ(index.chunk_count(), 0u);
  }
}

TEST_F(SearchCommands, NoFileOfTheDataFolderHoldsANotesWordsInTheClear) {
  test::LogCapture logs;
  const std::string marker = "zorglubmarqueur";
  const auto elodie = patient("Élodie", "Durand");
  unlock();
  wait_ready();
  note(elodie, "Le patient a dit " + marker + " deux fois.");
  settled();
  ASSERT_EQ(notes_found(marker).size(), 1u);
  ASSERT_EQ(runner.ok("search_patients", {{"query", marker}}).size(), 0u);

  std::size_t files = 0;
  bool wal = false;
  bool models = false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string name = entry.path().filename().string();
    wal = wal || name.ends_with("-wal");
    models = models || entry.path().string().find("models") != std::string::npos;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(marker), std::string::npos) << entry.path();
  }
  EXPECT_TRUE(wal);
  EXPECT_TRUE(models);
  EXPECT_TRUE(std::filesystem::exists(data / "vector-index" / "meta.json"));
  EXPECT_GE(files, 5u);
  // Nor any log event: searches log the query's length only.
  for (const auto& e : logs.events()) {
    EXPECT_EQ(e.message.find(marker), std::string::npos);
    for (const auto& [name, field] : e.fields) EXPECT_EQ(field.find(marker), std::string::npos) << name;
  }
}

TEST_F(SearchCommands, PatientSearchMatchesNamesAsTheListDoes) {
  const auto elodie = patient("Élodie", "Durand");
  patient("Marc", "Petit");
  const auto deleted = patient("Eloise", "Martin");
  {
    auto c = db.connection();
    ASSERT_TRUE(c->execute("UPDATE patient SET preferred_first_name = 'Lolo' WHERE id = ?1", {elodie}));
    ASSERT_TRUE(c->execute("UPDATE patient SET deleted_at = 'x' WHERE id = ?1", {deleted}));
  }
  EXPECT_EQ(runner.refusal("search_patients", {{"query", "x"}}).begin().key(), "Unauthorized");
  EXPECT_EQ(runner.refusal("search_global", {{"query", "xy"}}).begin().key(), "Unauthorized");
  EXPECT_EQ(runner.ok("search_global", {{"query", " x "}}),
            Json({{"patients", Json::array()}, {"notes", Json::array()}}));
  unlock();
  auto ids = [&](const std::string& q) {
    std::vector<std::string> out;
    for (const auto& row : runner.ok("search_patients", {{"query", q}})) out.push_back(row["last_name"]);
    return out;
  };
  EXPECT_EQ(runner.ok("search_patients", {{"query", "  "}}), runner.ok("get_all_patients"));
  EXPECT_EQ(ids("ELODIE"), std::vector<std::string>{"Durand"});
  EXPECT_EQ(ids("élodie durand"), std::vector<std::string>{"Durand"});
  EXPECT_EQ(ids("durand élodie"), std::vector<std::string>{"Durand"});
  EXPECT_EQ(ids("élodie  durand"), std::vector<std::string>{});
  EXPECT_EQ(ids("lolo"), std::vector<std::string>{"Durand"});
  EXPECT_EQ(ids("%"), (std::vector<std::string>{"Durand", "Petit"}));
  EXPECT_EQ(ids("p_tit"), std::vector<std::string>{"Petit"});
  EXPECT_EQ(ids("eloise"), std::vector<std::string>{});
}
