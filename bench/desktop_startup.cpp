// Start-up of the desktop program under Xvfb: time from the process start to
// the page document loaded and to its first frame drawn (as the program logs
// them), and the resident memory of the program and its web view's processes
// once the first frame is up. Each iteration starts the program on an X
// server of its own.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "../tests/desktop/harness.h"
#include "support/temp_dir.h"

using namespace tolvarin::test::desktop;

namespace {

struct ProcessInfo {
  int pid = 0;
  int parent = 0;
  std::string name;
  double rss_mib = 0;
};

std::vector<ProcessInfo> processes() {
  std::vector<ProcessInfo> all;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return all;
  while (dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
    ProcessInfo p;
    p.pid = std::atoi(entry->d_name);
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("Name:")) p.name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.starts_with("PPid:")) p.parent = std::atoi(line.c_str() + 5);
      if (line.starts_with("VmRSS:")) p.rss_mib = std::atof(line.c_str() + 6) / 1024.0;
    }
    all.push_back(p);
  }
  ::closedir(proc);
  return all;
}

// The program and its descendants, memory summed by process name.
std::map<std::string, double> memory_of(int root) {
  auto all = processes();
  std::set<int> family{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : all) {
      if (family.contains(p.parent) && family.insert(p.pid).second) grew = true;
    }
  }
  std::map<std::string, double> by_name;
  for (const auto& p : all) {
    if (family.contains(p.pid)) by_name[p.name] += p.rss_mib;
  }
  return by_name;
}

std::optional<long> logged_ms(const std::string& logs, const std::string& message) {
  std::smatch m;
  if (!std::regex_search(logs, m, std::regex(message + " since_start_ms=(\\d+)"))) return std::nullopt;
  return std::stol(m[1].str());
}

struct Run {
  long page_loaded_ms = 0;
  long first_frame_ms = 0;
  std::map<std::string, double> memory_mib;
};

// One start of the program with its folders below `home`, until its first
// frame is drawn; then it is asked to quit.
std::optional<Run> start_once(const std::filesystem::path& home) {
  XServer x(home);
  if (!x.ok()) return std::nullopt;
  Env env = program_env(home, x.display(), "unix:path=" + (home / "no-bus").string());
  std::filesystem::remove_all(home / "appdata" / "quenterra" / "logs");
  Child program({program_path()}, env, home / "program.log");
  // The program logs the first frame once it is drawn.
  std::string logs;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!logs.contains("first frame shown") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    logs = read_logs(home / "appdata");
  }
  auto page = logged_ms(logs, "page loaded");
  auto frame = logged_ms(logs, "first frame shown");
  if (!page || !frame) return std::nullopt;
  Run run{*page, *frame, memory_of(program.pid())};
  program.signal(SIGTERM);
  program.wait_exit();
  return run;
}

// Arg 0: every start with fresh folders (the very first start on a machine:
// empty font, shader and web caches). Arg 1: the same folders each time,
// after one start that is not counted (an ordinary start).
void DesktopStartup(benchmark::State& state) {
  const bool warm = state.range(0) == 1;
  std::optional<tolvarin::test::TempDir> kept;
  if (warm) {
    kept.emplace();
    if (!start_once(kept->path())) {
      state.SkipWithError("the program did not log its first frame");
      return;
    }
  }
  double loaded = 0, painted = 0, shell_mib = 0, web_mib = 0, network_mib = 0;
  int runs = 0;
  for (auto _ : state) {
    std::optional<tolvarin::test::TempDir> fresh;
    if (!warm) fresh.emplace();
    auto run = start_once(warm ? kept->path() : fresh->path());
    if (!run) {
      state.SkipWithError("the program did not log its first frame");
      return;
    }
    state.SetIterationTime(static_cast<double>(run->first_frame_ms) / 1000.0);
    loaded += static_cast<double>(run->page_loaded_ms);
    painted += static_cast<double>(run->first_frame_ms);
    shell_mib += run->memory_mib["tolvarin"];
    web_mib += run->memory_mib["WebKitWebProces"];
    network_mib += run->memory_mib["WebKitNetworkPr"];
    ++runs;
  }
  state.counters["page_loaded_ms"] = loaded / runs;
  state.counters["first_frame_ms"] = painted / runs;
  state.counters["shell_MiB"] = shell_mib / runs;
  state.counters["web_process_MiB"] = web_mib / runs;
  state.counters["network_process_MiB"] = network_mib / runs;
}
BENCHMARK(DesktopStartup)->Arg(0)->Arg(1)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
