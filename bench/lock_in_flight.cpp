// How long the served program (`tolvarin --serve`) takes to lock while its
// note workers hold thousands of jobs, and how long the practitioner's
// writes wait meanwhile. A practice of 160 patients with 12 noted sessions
// each; 20 writers save notes and rename patients for a while (each rename
// a job over the patient's twelve notes), then the database is locked
// 0.1 s after the last write (the jobs still gathered) or 0.4 s after (the
// full-text worker at work on them), and unlocked again (its full sync
// catches up before the next round).
//
// Goal: the lock answers in under 1 s (its median and its slowest); no
// write waits seconds on the index.
//
//   bench_lock_in_flight [rounds per moment] [seconds of writing]   (default 5, 10)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/command_inputs.h"
#include "support/served_program.h"

namespace {

using Clock = std::chrono::steady_clock;
using tolvarin::test::ServedProgram;

// Saved as the master password once, then given again to each unlock, so both commands must use
// this same constant.
constexpr const char* kPassword = "Mot-De-Passe-Du-Banc-D-Essai-4417";
constexpr int kPatients = 160;
constexpr int kSessionsEach = 12;
// Each writer is a thread with its own caller, so up to 20 writes can be waiting for an answer at
// the same time.
constexpr int kWriters = 20;
constexpr double kGoalSeconds = 1.0;

// Ends the whole run with status 1 from whichever thread calls it, so a refused command never ends
// up among the timings.
[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench_lock_in_flight: %s\n", why.c_str());
  std::exit(1);
}

// Runs one command and returns its "value"; an answer whose "ok" is false ends the run with that
// value as the reason. The default `args` is a JSON null, which is replaced by an empty object so
// that a command without arguments still receives an object.
nlohmann::json must(ServedProgram::Caller& caller, const std::string& command, const nlohmann::json& args = {}) {
  nlohmann::json answer = caller.answer(command, args.is_null() ? nlohmann::json::object() : args);
  if (!answer["ok"].get<bool>()) fail(command + ": " + answer["value"].dump());
  return answer["value"];
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Takes its own copy because it sorts. With an even count it gives the upper of the two middle
// values (index 2 of 4), and with no values 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The word makes each note's text differ from the others; the twenty fixed paragraphs only give it
// length.
std::string note_text(const std::string& word) {
  std::string text = "<p>Séance du jour, mot " + word + ".</p>";
  for (int i = 0; i < 20; ++i) text += "<p>Le patient décrit une semaine plus calme que la précédente.</p>";
  return text;
}

// Two parallel lists with the same index: session s of patient i is at i * 12 + s, so patient_of
// repeats each patient's id twelve times. One index is thus enough to pick either a note to save
// or a patient to rename.
struct Practice {
  std::vector<nlohmann::json> patient_of;  // per session
  std::vector<nlohmann::json> session;
};

Practice fill(ServedProgram& served) {
  auto main = served.caller();
  const nlohmann::json tariff = must(main, "create_tariff", {{"input", tolvarin::test::usual_tariff_input()}});
  Practice p;
  // Sized before the threads start: each thread then writes only to its own slots, and no growth
  // moves the elements, so no lock is needed.
  p.patient_of.resize(kPatients * kSessionsEach);
  p.session.resize(kPatients * kSessionsEach);
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      auto caller = served.caller();
      // Thread t takes patients t, t + 16, t + 32 and so on, which gives ten of the 160 to each
      // thread and none to two of them.
      for (int i = t; i < kPatients; i += 16) {
        const nlohmann::json patient = must(caller, "create_patient",
                                            {{"input",
                                              {{"first_name", "Prénom" + std::to_string(i)},
                                               {"last_name", "NOM" + std::to_string(i)},
                                               {"mutuelle_sessions", 0}}}})["id"];
        for (int s = 0; s < kSessionsEach; ++s) {
          // Patient 3's session 5 gets 3 * 12 + 5 = 41; the same number sets its start, its note's
          // word and its slot.
          const int n = i * kSessionsEach + s;
          nlohmann::json form = tolvarin::test::completed_paid_session_input(
              patient, tariff["id"],
              tolvarin::test::hourly_session_start(n, std::chrono::sys_days{std::chrono::year{2001} / 1 / 8}));
          form["motive"] = s == 0 ? "new_patient" : "follow_up";
          const nlohmann::json id = must(caller, "create_session", {{"input", form}})["id"];
          must(caller, "update_session_note",
               {{"input", {{"session_id", id}, {"content_raw", note_text("initial" + std::to_string(n))}}}});
          p.patient_of[static_cast<std::size_t>(n)] = patient;
          p.session[static_cast<std::size_t>(n)] = id;
        }
      }
    });
  }
  // The threads hold references to p and tariff, so they must end before this function returns.
  for (auto& t : threads) t.join();
  return p;
}

// Writes for `how_long`; gives every write's time.
std::vector<double> write_for(ServedProgram& served, const Practice& p, std::chrono::seconds how_long, int round) {
  // Guards `waits`, which each writer touches once, after its last write; while writing it fills
  // its own `mine`, so the timings hold no wait on this mutex.
  std::mutex mutex;
  std::vector<double> waits;
  // One deadline for all writers, checked before each write: a write begun just before it still
  // runs to its end and is counted.
  const auto until = Clock::now() + how_long;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      auto caller = served.caller();
      std::vector<double> mine;
      for (int k = 0; Clock::now() < until; ++k) {
        // Spreads the writers over the 1920 sessions. Writer 1 starts at 7919 % 1920 = 239 and its
        // next write goes to 1288, a step of 1049; that step shares no factor with 1920, so its
        // first 1920 writes reach 1920 different sessions.
        const std::size_t n = static_cast<std::size_t>((w * 7919 + k * 104729) % (kPatients * kSessionsEach));
        // Round, writer and count together, as in "r2w7k15", so no two writes of the run carry the
        // same word and each one changes the stored text.
        const std::string word = "r" + std::to_string(round) + "w" + std::to_string(w) + "k" + std::to_string(k);
        const auto began = Clock::now();
        // Writes 0, 1 and 2 of every ten are renames, the other seven are notes.
        if (k % 10 < 3) {
          must(caller, "update_patient",
               {{"input",
                 {{"id", p.patient_of[n]},
                  {"first_name", "Prénom" + word},
                  {"last_name", "NOM" + p.patient_of[n].dump()},
                  {"mutuelle_sessions", 0}}}});
        } else {
          must(caller, "update_session_note",
               {{"input", {{"session_id", p.session[n]}, {"content_raw", note_text(word)}}}});
        }
        mine.push_back(seconds(Clock::now() - began));
      }
      std::lock_guard lock(mutex);
      waits.insert(waits.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : writers) t.join();
  return waits;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::chrono::seconds writing{argc > 2 ? std::atoi(argv[2]) : 10};
  ServedProgram served(std::map<std::string, std::string>{{"TOLVARIN_LOG", "error"}});
  auto main = served.caller();
  must(main, "save_master_password", {{"password", kPassword}});
  must(main, "unlock_database", {{"password", kPassword}});
  const auto filling = Clock::now();
  const Practice practice = fill(served);
  std::printf("practice: %d patients, %d noted sessions (%.1f s to make)\n", kPatients, kPatients * kSessionsEach,
              seconds(Clock::now() - filling));

  // The delay is what sets the two moments apart; everything else in a round is the same.
  const struct {
    const char* moment;
    std::chrono::milliseconds after;
  } moments[] = {{"0.1 s after the writes (jobs gathered)", std::chrono::milliseconds(100)},
                 {"0.4 s after the writes (a batch under way)", std::chrono::milliseconds(400)}};
  bool met = true;
  // Not reset between the two moments: with 5 rounds each, the second moment uses 5 to 9, and its
  // words stay new.
  int round = 0;
  for (const auto& m : moments) {
    std::vector<double> locks;
    std::vector<double> waits;
    std::size_t writes = 0;
    for (int r = 0; r < rounds; ++r, ++round) {
      // Returns only once every writer has ended, so the delay below counts from the last write's
      // answer.
      const std::vector<double> these = write_for(served, practice, writing, round);
      writes += these.size();
      waits.insert(waits.end(), these.begin(), these.end());
      std::this_thread::sleep_for(m.after);
      // Only the lock is timed; the unlock and the pause after it stay outside.
      const auto asked = Clock::now();
      must(main, "lock_database");
      locks.push_back(seconds(Clock::now() - asked));
      must(main, "unlock_database", {{"password", kPassword}});
      // The next unlock's full sync, before the next round writes again.
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    // The percentile index and back() below need sorted values; median sorts only its own copy.
    std::sort(waits.begin(), waits.end());
    const double slowest = *std::max_element(locks.begin(), locks.end());
    std::printf("lock %s: median %.3f s, slowest %.3f s over %d rounds (%zu writes in all)\n", m.moment, median(locks),
                slowest, rounds, writes);
    std::printf("  writes meanwhile: median %.3f s, 99th percentile %.3f s, slowest %.3f s\n", median(waits),
                waits[waits.size() * 99 / 100], waits.back());
    // One slow lock in either moment is enough to miss the goal, and so is one of exactly 1 s. The
    // writes' waits are printed but not judged.
    met = met && median(locks) < kGoalSeconds && slowest < kGoalSeconds;
  }
  std::printf("goal (the lock under %.0f s): %s\n", kGoalSeconds, met ? "met" : "NOT MET");
  // A missed goal shows only in the printed line; status 1 is left to a command that failed.
  return 0;
}
