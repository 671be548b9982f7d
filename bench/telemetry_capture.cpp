// Cost to the caller of an error event and of a breadcrumb through the
// telemetry layer: the hooks (consent, key scrubbing, free-text filtering)
// and the hand-over to the sending worker run on the caller's thread, which
// must never wait on the network (a full queue drops the event).
#include <benchmark/benchmark.h>

#include <atomic>

#include "runtime/telemetry.h"
#include "standins/standin_server.h"

namespace app = tolvarin::app;
namespace tlog = tolvarin::log;

namespace {

struct Setup {
  std::unique_ptr<tolvarin::standins::StandinServer> ingest = tolvarin::standins::make_telemetry_ingest();
  std::shared_ptr<std::atomic<bool>> consent = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<app::TelemetryClient> client;
  std::shared_ptr<tlog::Sink> layer;

  explicit Setup(bool granted) {
    consent->store(granted);
    if (!ingest->start()) return;
    app::TelemetrySettings settings{"production", "v0.3.2", std::nullopt, true};
    auto address = app::IngestAddress::parse("http://k@127.0.0.1:" + std::to_string(ingest->port()) + "/1");
    client = app::TelemetryClient::start(app::telemetry_client_options(settings, *address, consent));
    layer = app::telemetry_log_layer(client);
    for (int i = 0; i < 10; ++i) write(tlog::Level::Info, "database paths resolved");  // a full breadcrumb trail
  }
  ~Setup() { client->close(std::chrono::milliseconds(100)); }

  void write(tlog::Level level, std::string_view message) {
    const tlog::Field fields[] = {
        {"operation", "create_patient"}, {"error", tlog::display("UNIQUE constraint failed")}, {"attempt", 2}};
    layer->write(tlog::Event{tolvarin::util::now(), level, "tolvarin_desktop::commands::error", message, fields});
  }
};

void BM_ErrorEventWithoutConsent(benchmark::State& state) {
  Setup s(false);
  for (auto _ : state) s.write(tlog::Level::Error, "database operation error");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ErrorEventWithoutConsent);

void BM_ErrorEventWithConsent(benchmark::State& state) {
  Setup s(true);
  for (auto _ : state) s.write(tlog::Level::Error, "database operation error");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ErrorEventWithConsent);

void BM_Breadcrumb(benchmark::State& state) {
  Setup s(true);
  for (auto _ : state) s.write(tlog::Level::Info, "database paths resolved");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Breadcrumb);

}  // namespace
BENCHMARK_MAIN();
