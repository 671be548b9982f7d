// Selecting a command by name: a full-size table (156 names), a hit and a
// miss. The lookup must not allocate; its cost should stay in nanoseconds.
#include <benchmark/benchmark.h>

#include <future>
#include <memory>
#include <string>

#include "app/dispatcher.h"
#include "commands/command_table.h"

namespace {

tolvarin::app::CommandTable full_table() {
  tolvarin::app::CommandTable table;
  for (int i = 0; i < 156; ++i) {
    std::string name = "command_name_";
    for (int n = i; n >= 0; n = n / 26 - 1) name.push_back(static_cast<char>('a' + n % 26));
    table.task(name, [](tolvarin::app::CommandContext&) {});
  }
  return table;
}

void BM_LookupHit(benchmark::State& state) {
  auto table = full_table();
  const std::string name = "command_name_da";
  for (auto _ : state) benchmark::DoNotOptimize(table.find(name));
}
BENCHMARK(BM_LookupHit);

void BM_LookupMiss(benchmark::State& state) {
  auto table = full_table();
  const std::string name = "Command_name_da";
  for (auto _ : state) benchmark::DoNotOptimize(table.find(name));
}
BENCHMARK(BM_LookupMiss);

struct NoEvents final : tolvarin::app::AppHandle {
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
};

// A task command from dispatch to answer: the thread started per call is
// most of it.
void BM_DispatchTaskRoundTrip(benchmark::State& state) {
  auto table = full_table();
  auto app_state = std::make_shared<tolvarin::app::AppState>(tolvarin::app::AppStateInit{});
  tolvarin::app::Dispatcher dispatcher(app_state, std::make_shared<NoEvents>(),
                                       std::make_shared<const tolvarin::app::CommandTable>(std::move(table)), nullptr);
  for (auto _ : state) {
    auto answered = std::make_shared<std::promise<tolvarin::app::Answer>>();
    auto future = answered->get_future();
    dispatcher.dispatch({"command_name_da", tolvarin::app::Json::object()},
                        [answered](tolvarin::app::Answer a) { answered->set_value(std::move(a)); });
    benchmark::DoNotOptimize(future.get());
  }
}
BENCHMARK(BM_DispatchTaskRoundTrip);

}  // namespace

BENCHMARK_MAIN();
