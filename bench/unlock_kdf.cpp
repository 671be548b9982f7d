// The cost of unlocking: one Argon2id derivation at the written costs
// (47104 KiB, 1 pass, 1 lane), and the whole unwrap of a master-key image
// held in memory (checks, derivation, AES-256-GCM open), as the unlock and the
// backup restore run it. Also the refusal of a crafted image whose stored
// costs ask for 4 TiB, which must cost nothing.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "database/master_key.h"
#include "util/random.h"

namespace {

namespace db = tolvarin::db;

void BM_DeriveWrappingKey(benchmark::State& state) {
  const auto salt = tolvarin::util::random_array<16>();
  for (auto _ : state) {
    auto key = db::derive_wrapping_key("correct horse battery staple", salt);
    if (!key) state.SkipWithError(key.error().c_str());
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_DeriveWrappingKey)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnwrapMasterKey(benchmark::State& state) {
  const auto master = tolvarin::util::random_secret<32>();
  const auto salt = tolvarin::util::random_array<16>();
  auto image = db::wrap_master_key(master, "correct horse battery staple", salt);
  if (!image) {
    state.SkipWithError(image.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto key = db::unwrap_master_key(*image, "correct horse battery staple");
    if (!key) state.SkipWithError(key.error().c_str());
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_UnwrapMasterKey)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RefuseCraftedCosts(benchmark::State& state) {
  const auto master = tolvarin::util::random_secret<32>();
  const auto salt = tolvarin::util::random_array<16>();
  auto image = db::wrap_master_key(master, "pw", salt);
  if (!image) {
    state.SkipWithError(image.error().c_str());
    return;
  }
  // m_cost = 2^32 - 1 KiB.
  (*image)[8] = (*image)[9] = (*image)[10] = (*image)[11] = 0xFF;
  for (auto _ : state) {
    auto key = db::unwrap_master_key(*image, "pw");
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_RefuseCraftedCosts)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
