#pragma once
// What the practitioner meets in the first minute after unlocking a file
// without planner statistics (one an earlier build left, or one never
// analysed): the pool's connections start with empty page caches and the
// planner has nothing to go by until the background upkeep has gathered
// statistics (bench/practice.h never runs ANALYZE itself).
//
// Each round locks, drops the statistics and unlocks; then each list's
// first call (cold caches) and the median of the next calls, the command
// next to its plain SQL on a fresh connection of its own; then, once the
// upkeep has gathered the statistics and the pool has renewed its
// connections, the first call again. Medians over the rounds, printed to
// stderr.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "practice.h"
#include "raw_sql.h"

namespace tolvarin::bench {

struct FirstMinuteCase {
  std::string name;
  // The command's work and its answer's text; false (with the text in
  // `error`) when it failed.
  std::function<bool(std::string& error)> command;
  std::vector<Plain> plain;
};

inline double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double elapsed_ms(F&& f) {
  const auto started = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
}

inline void report_first_minute(Practice& p, const std::vector<FirstMinuteCase>& cases, int rounds = 7,
                                int next_calls = 5) {
  struct Figures {
    std::vector<double> cold_command, cold_raw, warm_command, warm_raw, renewed_command, renewed_raw;
  };
  std::vector<Figures> figures(cases.size());
  int without_statistics = 0;
  int with_statistics_later = 0;
  std::string error;
  auto run_command = [&](const FirstMinuteCase& c) {
    if (!c.command(error)) die(c.name + ": " + error);
  };
  auto run_raw = [&](RawRunner& r, const FirstMinuteCase& c) {
    if (!r.run(c.plain, error)) die(c.name + " (plain SQL): " + error);
  };
  for (int round = 0; round < rounds; ++round) {
    p.reopen_without_statistics();
    const auto unlocked = std::chrono::steady_clock::now();
    {
      RawRunner fresh(p.raw_connection());
      for (std::size_t i = 0; i < cases.size(); ++i) {
        auto& f = figures[i];
        f.cold_command.push_back(elapsed_ms([&] { run_command(cases[i]); }));
        f.cold_raw.push_back(elapsed_ms([&] { run_raw(fresh, cases[i]); }));
        std::vector<double> command, raw;
        for (int n = 0; n < next_calls; ++n) {
          command.push_back(elapsed_ms([&] { run_command(cases[i]); }));
          raw.push_back(elapsed_ms([&] { run_raw(fresh, cases[i]); }));
        }
        f.warm_command.push_back(median_of(command));
        f.warm_raw.push_back(median_of(raw));
      }
    }
    // The upkeep starts 2 s after the unlock; whether it had begun to write
    // them while the calls above ran.
    if (!p.has_statistics()) ++without_statistics;
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - unlocked).count();
    if (round == 0) std::fprintf(stderr, "first minute: the calls of a round took %.1f s after the unlock\n", seconds);

    // Once the statistics are in (the upkeep renews the pool's connections
    // then), within the first minute.
    while (!p.has_statistics() && std::chrono::steady_clock::now() - unlocked < std::chrono::seconds(55)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!p.has_statistics()) continue;
    ++with_statistics_later;
    // Let the upkeep finish its last index and the renewal happen.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    RawRunner fresh(p.raw_connection());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      figures[i].renewed_command.push_back(elapsed_ms([&] { run_command(cases[i]); }));
      figures[i].renewed_raw.push_back(elapsed_ms([&] { run_raw(fresh, cases[i]); }));
    }
  }
  std::fprintf(stderr,
               "first minute after unlocking without planner statistics (medians of %d unlocks; none gathered yet "
               "at the end of the first calls in %d of them):\n",
               rounds, without_statistics);
  auto line = [](const char* what, const std::vector<double>& command, const std::vector<double>& raw) {
    if (command.empty()) return;
    const double c = median_of(command);
    const double r = median_of(raw);
    std::fprintf(stderr, "    %-34s command %6.1f ms  raw %6.1f ms  (%.2fx)\n", what, c, r, r > 0 ? c / r : 0.0);
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::fprintf(stderr, "  %s\n", cases[i].name.c_str());
    line("first call after the unlock", figures[i].cold_command, figures[i].cold_raw);
    line("next calls, no statistics yet", figures[i].warm_command, figures[i].warm_raw);
    line("first call once statistics are in", figures[i].renewed_command, figures[i].renewed_raw);
  }
  std::fprintf(stderr, "  (statistics gathered within the minute in %d of %d unlocks)\n", with_statistics_later,
               rounds);
}

}  // namespace tolvarin::bench
