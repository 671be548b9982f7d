// The served program (`tolvarin --serve`) locked, unlocked again and given a
// new master password while the practitioner's writes and the note workers'
// work are in flight: the lock answers at once whatever the workers hold,
// the next unlock's index holds every note written before it, and no write
// that got past the guard is refused because its session ended meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/command_inputs.h"
#include "support/model_hub.h"
#include "support/served_program.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tolvarin::test::ServedProgram;

constexpr const char* kInFlightPassword = "Mot-De-Passe-Du-Cabinet-4417";
constexpr const char* kInFlightOtherPassword = "Autre-Mot-De-Passe-Du-Cabinet-5521";

// When the practice's n-th session starts: one an hour from 3 January 2000.
std::string in_flight_start(int n) {
  using namespace std::chrono;
  return tolvarin::test::hourly_session_start(n, sys_days{2000y / January / 3});
}

// A session as the page's form sends it, for `patient`'s `nth` session.
nlohmann::json in_flight_session(const nlohmann::json& patient, const nlohmann::json& tariff, int start, bool first,
                                 int duration = 45) {
  nlohmann::json form = tolvarin::test::completed_paid_session_input(patient, tariff, in_flight_start(start));
  form["motive"] = first ? "new_patient" : "follow_up";
  form["duration_min"] = duration;
  return form;
}

// A note of a few chunks holding `word`.
nlohmann::json in_flight_note(const nlohmann::json& session, const std::string& word) {
  std::string text = "<p>Séance centrée sur le sommeil, le mot du jour est " + word + ".</p>";
  for (int i = 0; i < 40; ++i) text += "<p>Le patient décrit une semaine plus calme que la précédente.</p>";
  return {{"input", {{"session_id", session}, {"content_raw", text}}}};
}

// The practice's patient `i` with `sessions` noted sessions, created by
// `callers` threads.
struct InFlightNote {
  nlohmann::json patient;
  nlohmann::json id;
  std::string date_start;
};

std::vector<InFlightNote> fill_noted_practice(ServedProgram& served, int patients, int sessions, int callers) {
  const nlohmann::json tariff = served.ok("create_tariff", {{"input", tolvarin::test::usual_tariff_input()}});
  std::vector<InFlightNote> made(static_cast<std::size_t>(patients * sessions));
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&, t] {
      auto caller = served.caller();
      for (int i = t; i < patients; i += callers) {
        const nlohmann::json patient = caller.ok("create_patient", {{"input",
                                                                     {{"first_name", "Prénom" + std::to_string(i)},
                                                                      {"last_name", "NOM" + std::to_string(i)},
                                                                      {"mutuelle_sessions", 0}}}})["id"];
        for (int s = 0; s < sessions; ++s) {
          const int n = i * sessions + s;
          const nlohmann::json id =
              caller.ok("create_session", {{"input", in_flight_session(patient, tariff["id"], n, s == 0)}})["id"];
          caller.ok("update_session_note", in_flight_note(id, "initial" + std::to_string(n)));
          made[static_cast<std::size_t>(n)] = {patient, id, in_flight_start(n)};
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  return made;
}

}  // namespace

// The workers' queues fill with thousands of jobs (a note saved again and
// again, patients renamed); the lock comes while they are still gathered, or
// once the full-text worker has begun on them. Either way it answers at
// once, and the next unlock indexes every note as it was last saved.
TEST(WorkInFlight, TheLockAnswersAtOnceAndTheNextUnlockIndexesEveryNote) {
  tolvarin::test::ModelHub hub;
  ServedProgram served({{"TOLVARIN_MODEL_HUB_URL", hub.server().base_url()}});
  served.ok("save_master_password", {{"password", kInFlightPassword}});
  served.ok("unlock_database", {{"password", kInFlightPassword}});
  constexpr int kPatients = 40;
  std::vector<InFlightNote> notes = fill_noted_practice(served, kPatients, 10, 8);

  constexpr int kWriters = 16;
  constexpr int kWrites = 3000;
  const struct {
    const char* moment;
    std::chrono::milliseconds after_the_writes;
  } cases[] = {{"while the jobs gather", 100ms}, {"while a batch runs", 400ms}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.moment);
    ++round;
    // Each writer saves its own notes again and again (a word of its own
    // each time) and renames their patients (each a job over ten notes).
    std::vector<std::string> last_word(notes.size());
    std::atomic<int> writes = 0;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        auto caller = served.caller();
        for (int k = 0; writes < kWrites; ++k) {
          const std::size_t n = static_cast<std::size_t>(w + kWriters * (k % (notes.size() / kWriters)));
          const std::string word = "mot" + std::to_string(round) + "x" + std::to_string(w) + "x" + std::to_string(k);
          if (k % 3 == 2) {
            caller.ok("update_patient", {{"input",
                                          {{"id", notes[n].patient},
                                           {"first_name", "Prénom" + word},
                                           {"last_name", "NOM" + notes[n].patient.dump()},
                                           {"mutuelle_sessions", 0}}}});
          } else if (caller.ok("update_session_note", in_flight_note(notes[n].id, word)).is_null()) {
            last_word[n] = word;
          }
          ++writes;
        }
      });
    }
    for (auto& t : writers) t.join();
    std::this_thread::sleep_for(c.after_the_writes);

    const auto asked = Clock::now();
    served.ok("lock_database");
    EXPECT_LT(Clock::now() - asked, 1s);

    served.ok("unlock_database", {{"password", kInFlightPassword}});
    std::map<std::size_t, std::string> missing;
    for (std::size_t n = 0; n < notes.size(); ++n) {
      if (!last_word[n].empty()) missing[n] = last_word[n];
    }
    const auto give_up = Clock::now() + 120s;
    while (!missing.empty() && Clock::now() < give_up) {
      for (auto it = missing.begin(); it != missing.end();) {
        bool found = false;
        const nlohmann::json hits = served.ok("search_global", {{"query", it->second}})["notes"];
        for (const auto& hit : hits) {
          found = found || (hit["match_source"] != "semantic" && hit["patient_id"] == notes[it->first].patient &&
                            hit["session_date"] == notes[it->first].date_start);
        }
        it = found ? missing.erase(it) : std::next(it);
      }
      if (!missing.empty()) std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(missing.empty()) << missing.size() << " notes saved before the lock are not found, among them \""
                                 << (missing.empty() ? "" : missing.begin()->second) << "\"";
  }
}

// Writers run while the practitioner unlocks again (over the open session),
// changes the master password, and locks and unlocks. A write refused
// because the database was locked is fine; none is refused because the
// session it started in ended under it, and every acknowledged write is
// there afterwards.
TEST(WorkInFlight, AWriteThatPassedTheGuardIsNeverRefusedForItsSessionsEnd) {
  ServedProgram served;
  served.ok("save_master_password", {{"password", kInFlightPassword}});
  served.ok("unlock_database", {{"password", kInFlightPassword}});
  const nlohmann::json tariff = served.ok("create_tariff", {{"input", tolvarin::test::usual_tariff_input()}});

  constexpr int kWriters = 12;
  // What each writer's acknowledged writes left: per session, its duration
  // and the word of its note.
  struct Expected {
    int duration = 45;
    std::string word;
  };
  std::vector<nlohmann::json> patients(kWriters);
  std::vector<std::map<std::int64_t, Expected>> expected(kWriters);
  std::mutex refusals_mutex;
  std::vector<std::string> refusals;
  std::atomic<int> acknowledged = 0;
  std::atomic<bool> stop = false;

  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    patients[w] = served.ok(
        "create_patient",
        {{"input",
          {{"first_name", "Écrivain"}, {"last_name", "NOM" + std::to_string(w)}, {"mutuelle_sessions", 0}}}})["id"];
    writers.emplace_back([&, w] {
      auto caller = served.caller();
      auto& mine = expected[static_cast<std::size_t>(w)];
      std::vector<std::int64_t> ids;
      // Whether the command was acknowledged; a refusal other than the
      // locked database's is kept.
      auto acked = [&](const nlohmann::json& answer) {
        if (answer["ok"].get<bool>()) {
          ++acknowledged;
          return true;
        }
        if (!(answer["value"].is_object() && answer["value"].contains("Unauthorized"))) {
          std::lock_guard lock(refusals_mutex);
          refusals.push_back(answer["value"].dump());
        }
        return false;
      };
      for (int k = 0; !stop; ++k) {
        switch (k % 3) {
          case 0: {
            const auto created = caller.answer(
                "create_session", {{"input", in_flight_session(patients[w], tariff["id"],
                                                               w * 3000 + static_cast<int>(ids.size()), ids.empty())}});
            if (acked(created)) {
              ids.push_back(created["value"]["id"].get<std::int64_t>());
              mine[ids.back()] = {};
            }
            break;
          }
          case 1: {
            if (ids.empty()) break;
            const std::size_t at = static_cast<std::size_t>(k) % ids.size();
            const int duration = 30 + k % 30;  // within its hour
            nlohmann::json form =
                in_flight_session(patients[w], tariff["id"], w * 3000 + static_cast<int>(at), at == 0, duration);
            form["id"] = ids[at];
            if (acked(caller.answer("update_session", {{"input", form}}))) mine[ids[at]].duration = duration;
            break;
          }
          default: {
            if (ids.empty()) break;
            const std::int64_t id = ids[static_cast<std::size_t>(k) % ids.size()];
            const std::string word = "ecrit" + std::to_string(w) + "x" + std::to_string(k);
            if (acked(caller.answer("update_session_note", in_flight_note(id, word)))) mine[id].word = word;
            break;
          }
        }
      }
    });
  }

  // The practitioner's moves, one after the other while the writers run.
  std::string password = kInFlightPassword;
  const auto until = Clock::now() + 6s;
  for (int move = 0; Clock::now() < until; ++move) {
    std::this_thread::sleep_for(300ms);
    switch (move % 3) {
      case 0:
        served.ok("unlock_database", {{"password", password}});
        break;
      case 1: {
        const std::string next = password == kInFlightPassword ? kInFlightOtherPassword : kInFlightPassword;
        served.ok("change_master_password", {{"currentPassword", password}, {"newPassword", next}});
        password = next;
        break;
      }
      default:
        served.ok("lock_database");
        served.ok("unlock_database", {{"password", password}});
        break;
    }
  }
  stop = true;
  for (auto& t : writers) t.join();

  EXPECT_GT(acknowledged.load(), 0);
  EXPECT_TRUE(refusals.empty()) << refusals.size() << " writes refused, the first with "
                                << (refusals.empty() ? "" : refusals.front());

  // Every acknowledged write, read back.
  for (int w = 0; w < kWriters; ++w) {
    const nlohmann::json timeline = served.ok("get_patient_session_timeline", {{"patientId", patients[w]}});
    std::map<std::int64_t, nlohmann::json> stored;
    for (const auto& entry : timeline) stored[entry["session_id"].get<std::int64_t>()] = entry;
    for (const auto& [id, want] : expected[static_cast<std::size_t>(w)]) {
      SCOPED_TRACE("session " + std::to_string(id));
      ASSERT_TRUE(stored.contains(id));
      EXPECT_EQ(stored[id]["duration_min"], want.duration);
      if (!want.word.empty()) {
        const nlohmann::json& note = stored[id]["note_full"];
        EXPECT_TRUE(note.is_string() && note.get<std::string>().find(want.word) != std::string::npos) << note.dump();
      }
    }
  }
}
