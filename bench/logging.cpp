// Cost to the caller of one log event: the caller formats the line and hands
// it over without waiting on the disk, whether the writer keeps up or is
// stalled (then the line is dropped).
#include "app/logging.h"

#include <benchmark/benchmark.h>

#include "support/temp_dir.h"

namespace app = tolvarin::app;
namespace log = tolvarin::log;

namespace {

app::LoggingConfig bench_config(const tolvarin::test::TempDir& dir, std::size_t capacity) {
  app::LoggingConfig c;
  c.folder = dir / "logs";
  c.console = nullptr;
  c.queue_capacity = capacity;
  return c;
}

void emit_one(std::int64_t i) {
  log::info("db", "pool connection checked out", {{"waited_ms", i}, {"pool", "main"}, {"error", log::display("none")}});
}

void BM_LogToDailyFile(benchmark::State& state) {
  tolvarin::test::TempDir dir;
  log::reset_for_tests();
  auto guard = app::LoggingSetup::prepare(bench_config(dir, app::kLogQueueCapacity)).install_for_tests();
  std::int64_t i = 0;
  for (auto _ : state) emit_one(i++);
  state.SetItemsProcessed(state.iterations());
  (void)guard.shutdown();
}
BENCHMARK(BM_LogToDailyFile);

void BM_LogDroppedWhileWriterStalled(benchmark::State& state) {
  tolvarin::test::TempDir dir;
  log::reset_for_tests();
  auto guard = app::LoggingSetup::prepare(bench_config(dir, 16)).install_for_tests();
  guard.pause_writer_for_tests();
  for (int k = 0; k < 16; ++k) emit_one(k);  // the queue is now full
  std::int64_t i = 0;
  for (auto _ : state) emit_one(i++);
  state.SetItemsProcessed(state.iterations());
  guard.resume_writer_for_tests();
  (void)guard.shutdown();
}
BENCHMARK(BM_LogDroppedWhileWriterStalled);

void BM_LogFilteredOut(benchmark::State& state) {
  tolvarin::test::TempDir dir;
  log::reset_for_tests();
  auto guard = app::LoggingSetup::prepare(bench_config(dir, app::kLogQueueCapacity)).install_for_tests();
  for (auto _ : state) log::debug("db", "filtered", {{"n", 1}});
  (void)guard.shutdown();
}
BENCHMARK(BM_LogFilteredOut);

}  // namespace

BENCHMARK_MAIN();
