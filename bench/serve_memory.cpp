// The memory of the served program (`tolvarin --serve`) as a practitioner's
// day meets it, measured from outside on the process itself: a practice of
// 300,000 sessions and 5,000 patients, with 2,000 invoice files, is
// unlocked (its first managed backup runs at once), restored from that
// backup, unlocked again (and backed up again), then 20,000 appointments
// are imported. The resident size is sampled every few milliseconds; each
// step reports its peak and the process's high-water mark.
//
// Goal: the served process stays under 300 MiB throughout.
//
//   bench_serve_memory [sessions]      (default 300000)
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "booking_export.h"
#include "practice.h"
#include "util/json.h"

// Prepares a practice on disk, starts the program as a child process on it, then drives it over
// local HTTP while a background thread polls the child's /proc status. Each step resets the
// sampled peak, runs its requests, and prints the time and memory figures read afterwards. The
// steps depend on their order: the restore needs the container made by the first unlock, and the
// second unlock must produce a different one. Memory is read from outside, so what this process
// allocates is not counted.
extern char** environ;

namespace {

using namespace tolvarin;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kPassword = "Mot-De-Passe-Du-Banc-D-Essai";
constexpr const char* kToken = "bench-serve-memory-token";
// Compared only when the final line is printed; a missed goal leaves the exit status at 0.
constexpr double kGoalMiB = 300;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench_serve_memory: %s\n", why.c_str());
  std::exit(1);
}

// Returns the number after the field's name: "VmRSS:   204800 kB" gives 204800, since atol skips
// the blanks and stops at the unit. A process that is gone or a field that is absent gives 0.
long status_kib(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return 0;
}

// The served program with the practice's folders, its address read from its
// first line.
class Served {
 public:
  explicit Served(const fs::path& root) {
    // Two levels up from this executable, then down into shell: x/bench/prog leads to
    // x/shell/tolvarin.
    const fs::path program = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "shell" / "tolvarin";
    // A map, so that the settings below replace inherited values instead of adding a second entry
    // for the same name.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      const auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env["APPDATA"] = (root / "first").string();
    env["HOME"] = (root / "first").string();
    env["TMPDIR"] = (root / "tmp").string();
    env["TOLVARIN_SERVE_TOKEN"] = kToken;
    env["TOLVARIN_LOG"] = "error";
    // Nothing reaches the network: the model hub and the update server are
    // a closed local port.
    env["TOLVARIN_MODEL_HUB_URL"] = "http://127.0.0.1:9";
    env["TOLVARIN_UPDATE_ENDPOINT"] = "http://127.0.0.1:9/latest.json";
    std::vector<std::string> texts;
    for (const auto& [k, v] : env) texts.push_back(k + "=" + v);
    std::vector<char*> envp;
    // These pointers refer into the strings of `texts`, which must be complete by now: a later
    // push_back could move them.
    for (auto& t : texts) envp.push_back(t.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {program.string(), "--serve", "--port", "0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end, through which the parent learns
    // the port.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) fail("spawn " + args[0]);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // Read byte by byte up to the newline. The parent has closed its own write end, so a child
    // that exits without printing ends the loop instead of blocking it.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    const auto colon = line.rfind(':');
    if (colon == std::string::npos) fail("no address printed");
    port_ = std::atoi(line.c_str() + colon + 1);
  }
  ~Served() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would signal and wait for the same process a second time.
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  pid_t pid() const { return pid_; }

  // The command's value; a refusal ends the benchmark.
  json::Json call(const std::string& command, const json::Json& args = json::Json::object()) const {
    httplib::Client client("127.0.0.1", port_);
    // Half an hour, because a restore or an import answers only once its work is done.
    client.set_read_timeout(1800, 0);
    auto res = client.Post("/ipc/" + command, {{"X-Tolvarin-Token", kToken}}, json::compact(args), "application/json");
    if (!res) fail(command + ": no answer");
    auto answer = json::parse(res->body);
    if (!answer || !(*answer)["ok"].get<bool>()) fail(command + ": " + res->body.substr(0, 400));
    return (*answer)["value"];
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Samples the process's resident size until stopped; `peak` is the largest
// since the last reset.
class Sampler {
 public:
  explicit Sampler(pid_t pid)
      : thread_([this, pid] {
          while (!stop_) {
            const long kib = status_kib(pid, "VmRSS");
            long seen = peak_.load();
            // A failed exchange reloads `seen`, so a reset in between is respected: with 210000
            // sampled against 200000, a reset makes `seen` 0 and the retry stores 210000.
            while (kib > seen && !peak_.compare_exchange_weak(seen, kib)) {
            }
            std::this_thread::sleep_for(milliseconds(5));
          }
        }) {}
  ~Sampler() {
    // The flag must be set before the join, or the loop would never end.
    stop_ = true;
    thread_.join();
  }
  // Reads and clears in one atomic operation, so no sample is lost between the two.
  long take_peak() { return peak_.exchange(0); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  // Declared last because members are initialised in this order: the thread uses both atomics as
  // soon as it starts.
  std::thread thread_;
};

// Newest means the greatest file name, not the latest file time. A folder that can't be opened
// gives an empty path, as does one without a matching file.
fs::path newest_container(const fs::path& folder) {
  fs::path found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with("_tolvarin.tlbackup") && (found.empty() || name > found.filename().string())) found = e.path();
  }
  return found;
}

// Waits for the managed backup of an unlock: its container in the folder
// (other than `before`), then the worker idle again.
fs::path wait_for_backup(const Served& served, const fs::path& folder, const fs::path& before) {
  const auto deadline = Clock::now() + std::chrono::minutes(20);
  while (Clock::now() < deadline) {
    const fs::path found = newest_container(folder);
    // An empty `before` accepts whichever container is found first.
    if (!found.empty() && found != before) {
      for (;;) {
        const json::Json status = served.call("get_backup_status");
        // The container can be visible while the worker is still busy, so its presence alone
        // doesn't end the wait. An answer without a state counts as idle.
        if (status.value("state", std::string()) != "running") return found;
        std::this_thread::sleep_for(milliseconds(200));
      }
    }
    std::this_thread::sleep_for(milliseconds(200));
  }
  fail("no managed backup after the unlock");
}

}  // namespace

int main(int argc, char** argv) {
  const int sessions = argc > 1 ? std::atoi(argv[1]) : 300000;
  fs::path backups;
  bench::BackupPractice practice(sessions, kPassword, 5000);
  backups = practice.db_path.parent_path() / "backups";
  // Replaces this process's own database handle with an empty one before the served process
  // starts.
  practice.handle = db::DatabaseHandle{};

  Served served(practice.root.path());
  // Declared after `served`, so it is destroyed first: sampling stops before the process is ended.
  Sampler sampler(served.pid());
  double worst = 0;
  auto step = [&](const char* what, auto&& work) {
    // Drops what was sampled between steps, so the peak belongs to this step alone.
    sampler.take_peak();
    const auto started = Clock::now();
    work();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const double peak = static_cast<double>(sampler.take_peak()) / 1024.0;
    // The kernel's own maximum since the process started. It catches spikes that fall between two
    // samples, but can stem from an earlier step.
    const double high = static_cast<double>(status_kib(served.pid(), "VmHWM")) / 1024.0;
    const double after = static_cast<double>(status_kib(served.pid(), "VmRSS")) / 1024.0;
    worst = std::max(worst, std::max(peak, high));
    std::printf("%-40s %7.2f s   peak resident %6.1f MiB   resident after %6.1f MiB   high-water mark %6.1f MiB\n",
                what, seconds, peak, after, high);
    std::fflush(stdout);
  };

  step("started, locked", [] { std::this_thread::sleep_for(std::chrono::seconds(1)); });
  fs::path first;
  step("unlock + its managed backup", [&] {
    served.call("unlock_database", {{"password", kPassword}});
    first = wait_for_backup(served, backups, {});
  });
  step("restore of that backup", [&] {
    served.call("restore_local_backup", {{"filePath", first.string()}, {"password", kPassword}});
  });
  step("unlock + its managed backup", [&] {
    served.call("unlock_database", {{"password", kPassword}});
    (void)wait_for_backup(served, backups, first);
  });
  step("import of 20,000 appointments", [&] {
    const json::Json tariffs = served.call("list_tariffs");
    // Takes the first ordinary tariff and the last cancellation one; 0 stands for not found.
    std::int64_t honored = 0, absence = 0;
    for (const auto& t : tariffs) {
      if (t.value("is_cancellation", false)) {
        absence = t["id"].get<std::int64_t>();
      } else if (honored == 0) {
        honored = t["id"].get<std::int64_t>();
      }
    }
    if (honored == 0 || absence == 0) fail("the practice lacks its two tariffs");
    // The cancellation tariff serves both missed and cancelled appointments. The CSV text is built
    // inside the timed step, so its cost is part of the seconds shown.
    served.call("doctolib_import_csv", {{"input",
                                         {{"csv_content", bench::export_text(20000)},
                                          {"honored_tariff_id", honored},
                                          {"no_show_tariff_id", absence},
                                          {"cancelled_tariff_id", absence},
                                          {"mark_honored_as_paid", true},
                                          {"upcoming_status_action", "skip"},
                                          {"resolutions", json::Json::array()}}}});
  });
  std::printf("served process peak %.1f MiB (goal < %.0f MiB: %s)\n", worst, kGoalMiB,
              worst < kGoalMiB ? "met" : "MISSED");
  return 0;
}
