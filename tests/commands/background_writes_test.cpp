// The practitioner is never refused because of the program's own background
// work: every write command, run one at a time through the real dispatcher,
// while each background writer writes over and over through the code its
// worker runs (the full-text index, the embeddings, the backup register, the
// calendar events, the planner's statistics). A write that reads before it
// takes the write lock cannot wait for a worker's transaction and is refused
// with "database is locked"; one that takes the lock first waits its turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "database/open.h"
#include "services/ai/embedding_store.h"
#include "services/backup/records.h"
#include "services/calendar_sync/store.h"
#include "services/search/fulltext_index.h"
#include "services/search/search_worker.h"
#include "support/invoice_practice.h"
#include "util/random.h"
#include "write_cases.h"

namespace {

using namespace tolvarin;
using app::Json;

constexpr int kCalls = 1000;

// One background writer: `write` over and over on its own thread until the
// end, with a pause between two as a worker has between its steps. The pause
// is ten times what the write took, so that the five writers together hold
// the write lock at most about half of the time however slow a loaded machine
// makes them: commands still meet their transactions at every turn, but a
// command waiting its turn is never kept out for good by writers that take
// the lock back the moment they let it go (the lock is not handed over in
// order of arrival).
class Writer {
 public:
  Writer(std::string name, std::function<bool()> write)
      : name_(std::move(name)), thread_([this, write = std::move(write)](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const auto started = std::chrono::steady_clock::now();
            if (write()) ++written_;
            const auto took = std::chrono::steady_clock::now() - started;
            std::this_thread::sleep_for(
                std::max<std::chrono::steady_clock::duration>(std::chrono::milliseconds(2), 10 * took));
          }
        }) {}
  const std::string& name() const { return name_; }
  int written() const { return written_; }

 private:
  std::string name_;
  std::atomic<int> written_ = 0;
  std::jthread thread_;
};

struct BackgroundWrites : test::InvoicePractice {
  // Every call a millisecond later than the one before: created rows take
  // their keys from the time.
  std::shared_ptr<util::ManualClock> time = std::make_shared<util::ManualClock>(util::current_clock()->now());
  util::ScopedClock ticking{time};

  app::Answer call(const std::string& command, Json payload) {
    time->advance(std::chrono::milliseconds(1));
    return runner.call(command, std::move(payload));
  }
  Json ok(const std::string& command, Json payload) {
    time->advance(std::chrono::milliseconds(1));
    return runner.ok(command, std::move(payload));
  }

  db::PoolHandle pool() const { return db.handle().pool_handle(); }

  template <class F>
  bool on_connection(F&& body) {
    auto conn = db::pooled_connection(db.handle());
    return conn && body(conn->get());
  }

  Json save(std::int64_t session) {
    const Json item = ok("prepare_invoice_data", {{"sessionIds", {session}}})[0];
    return save_request(session, item, "%PDF-" + std::to_string(session));
  }
};

// The n-th (below 3,360) distinct hour of 2025, so that no two sessions
// overlap.
std::string hour_of(int n) {
  char text[32];
  std::snprintf(text, sizeof text, "2025-%02d-%02dT%02dh00", 1 + n / 280 % 12, 1 + n / 10 % 28, 8 + n % 10);
  return text;
}

TEST_F(BackgroundWrites, NoWriteCommandIsRefusedWhileEveryWorkerWrites) {
  // The practice: a tariff, patients, sessions and notes cut into chunks.
  const auto tariff =
      ok("create_tariff", {{"input", test::tariff_input("Séance", 60, true)}})["id"].get<std::int64_t>();
  const Json alice{{"first_name", "Alice"}, {"last_name", "Martin"}, {"mutuelle_sessions", 2}};
  const auto patient = ok("create_patient", {{"input", alice}})["id"].get<std::int64_t>();
  std::vector<std::int64_t> sessions;
  for (int i = 0; i < 6; ++i) {
    sessions.push_back(
        ok("create_session", {{"input", test::session_input(patient, hour_of(3000 + i),
                                                            i == 0 ? "new_patient" : "follow_up", tariff)}})["id"]
            .get<std::int64_t>());
    ok("update_session_note",
       {{"input", {{"session_id", sessions.back()}, {"content_raw", "Séance " + std::to_string(i) + ". Sommeil."}}}});
  }
  std::vector<std::int64_t> notes;
  std::vector<std::int64_t> chunks;
  std::string note_of_concepts;
  {
    auto conn = db.connection();
    notes =
        conn->query_all("SELECT id FROM session_note ORDER BY id", {}, [](const db::Row& r) { return r.int64("id"); })
            .value();
    chunks = conn->query_all("SELECT id FROM note_chunk WHERE note_id != ?1 ORDER BY id", {notes[0]},
                             [](const db::Row& r) { return r.int64("id"); })
                 .value();
    note_of_concepts = std::to_string(notes[1]);
  }
  ASSERT_FALSE(chunks.empty());
  ASSERT_TRUE(search::open_search_index(pool()).has_value());
  const std::string concept_id =
      ok("upsert_concept", {{"input", {{"label", "Sommeil"}, {"concept_type", "theme"}}}})["id"];

  // The background writers, each through its worker's own code.
  std::atomic<int> round = 0;
  std::vector<std::unique_ptr<Writer>> writers;
  writers.push_back(std::make_unique<Writer>("notes search", [&] {
    const int n = ++round;
    const std::vector<ai::SearchJob> batch = {
        n % 10 == 0 ? ai::SearchJob{ai::SearchJob::Kind::RebuildAll, 0}
                    : ai::SearchJob{ai::SearchJob::Kind::NoteChanged, notes[1 + n % (notes.size() - 1)]}};
    return search::process_batch(pool(), batch).has_value();
  }));
  writers.push_back(std::make_unique<Writer>("embeddings", [&] {
    // Two models in turn: the outdated vectors are cleared, then each slice
    // stored in one transaction, as a pass of the worker does.
    const std::string fingerprint = ++round % 2 ? "model-aaaaa" : "model-bbbbb";
    return on_connection([&](db::Connection& c) {
      if (!ai::clear_outdated_embeddings(c, fingerprint)) return false;
      auto tx = c.transaction(db::TransactionMode::Immediate);
      if (!tx) return false;
      const std::vector<float> vector(384, 0.05f);
      for (const auto id : chunks) {
        if (!ai::store_embedding(c, id, vector, fingerprint)) return false;
      }
      return tx->commit().has_value();
    });
  }));
  writers.push_back(std::make_unique<Writer>("backup", [&] {
    // A managed backup's entry in the register, the oldest pruned.
    return on_connection([&](db::Connection& c) {
      auto tx = c.transaction(db::TransactionMode::Immediate);
      if (!tx) return false;
      const backup::BackupRecord record{util::uuid_v4(), "managed",   ++round, 10, "00",
                                        "/backups/b",    "scheduled", "0.3.2", 1};
      return backup::insert_backup_record(c, record) && backup::prune_managed_backups(c, 3) && tx->commit().has_value();
    });
  }));
  writers.push_back(std::make_unique<Writer>("calendar sync", [&] {
    // The fetched window, its events moved each time (a change to store).
    const int n = ++round;
    std::vector<calendar_sync::ApiCalendarEvent> events;
    for (int e = 0; e < 5; ++e) {
      calendar_sync::ApiCalendarEvent event;
      event.id = "event-" + std::to_string(e);
      event.agenda_id = "agenda";
      event.uid = event.id;
      event.summary = "Occupé";
      event.dtstart = "2026-03-1" + std::to_string(e) + "T10:00:00Z";
      event.dtend = "2026-03-1" + std::to_string(e) + "T11:00:00Z";
      event.sequence = n;
      events.push_back(std::move(event));
    }
    return on_connection([&](db::Connection& c) {
      return calendar_sync::upsert_external_events(c, events, "2026-03-01T00:00:00Z", "2026-04-01T00:00:00Z")
          .has_value();
    });
  }));
  writers.push_back(std::make_unique<Writer>("planner statistics", [&] {
    // Statistics lost, then gathered again as the pool's upkeep does.
    return on_connection([&](db::Connection& c) {
      (void)c.exec("DELETE FROM sqlite_stat1");
      const std::atomic<bool> go_on = false;
      return db::refresh_planner_statistics(c, go_on).has_value();
    });
  }));

  // Every write command, one at a time, in turn until kCalls calls.
  std::vector<std::int64_t> invoiced;
  const test::WritePractice practice{alice, patient, tariff, sessions, hour_of(3001), hour_of};
  std::vector<test::WriteCase> cases = test::everyday_write_cases(practice);
  cases.insert(
      cases.end(),
      {
          {"save_invoice_pdf",
           [&](int n) {
             // A session of its own, invoiced with the number printed on it.
             char date[32];
             std::snprintf(date, sizeof date, "2026-03-%02dT%02dh%02d", 1 + static_cast<int>(invoiced.size()) / 60,
                           8 + static_cast<int>(invoiced.size()) / 6 % 10, static_cast<int>(invoiced.size()) % 6 * 10);
             const auto id = session(date, "Consultation " + std::to_string(n), "EUR", 60);
             invoiced.push_back(id);
             return save(id);
           }},
          {"reset_session_billing",
           [&](int) {
             return Json{{"sessionId", invoiced.empty() ? sessions[4] : invoiced.back()}};
           }},
          {"upsert_concept",
           [](int n) {
             return Json{{"input", {{"label", "Thème " + std::to_string(n % 20)}, {"concept_type", "theme"}}}};
           }},
          {"create_concept_mention",
           [&](int n) {
             return Json{
                 {"conceptId", concept_id},
                 {"mention", {{"note_id", note_of_concepts}, {"from_pos", n}, {"to_pos", n + 3}, {"source", "user"}}}};
           }},
          {"ignore_calendar_conflict",
           [&](int n) {
             return Json{{"sessionId", sessions[5]}, {"externalEventId", "event-1"}, {"ignored", n % 2 == 0}};
           }},
          {"delete_session",
           [&](int n) {
             const auto id =
                 ok("create_session",
                    {{"input", test::session_input(patient, hour_of(1000 + n), "follow_up", tariff)}})["id"];
             return Json{{"id", id}};
           }},
          {"delete_tariff",
           [&](int n) {
             return Json{{"id", ok("create_tariff",
                                   {{"input", test::tariff_input("Ancien " + std::to_string(n), 40, false)}})["id"]}};
           }},
          {"delete_patient",
           [&](int n) {
             const Json someone{
                 {"first_name", "Paul"}, {"last_name", "Départ " + std::to_string(n)}, {"mutuelle_sessions", 0}};
             return Json{{"id", ok("create_patient", {{"input", someone}})["id"]}};
           }},
      });

  std::vector<std::string> refusals;
  for (int n = 0; n < kCalls; ++n) {
    const test::WriteCase& c = cases[static_cast<std::size_t>(n) % cases.size()];
    auto payload = c.payload(n);
    auto answer = call(c.command, std::move(payload));
    if (!answer) refusals.push_back(c.command + ": " + answer.error().dump());
  }
  for (auto& writer : writers) {
    // Each worker did write meanwhile, or the check proves nothing.
    EXPECT_GT(writer->written(), 0) << writer->name();
  }
  writers.clear();
  EXPECT_EQ(refusals.size(), 0u) << "first refusal: " << (refusals.empty() ? "" : refusals.front());
}

}  // namespace
