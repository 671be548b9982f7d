// Numbering one invoice in a busy practice's encrypted database: 100,000
// sessions, 60,000 of them already invoiced. Measures what recording a final
// invoice costs the numbering: the allocation (counter read and advanced,
// the issued-number check) and the assignment into the session, in their one
// transaction committed to disk; then the same preceded by the peek that
// prints the number on the document. Goal: under 5 ms for one number.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "database/app_settings.h"
#include "database/open.h"
#include "database/pool.h"
#include "services/invoicing/numbering.h"
#include "support/temp_dir.h"
#include "util/random.h"

namespace {

using namespace tolvarin;

constexpr int kSessions = 100000;
constexpr int kInvoiced = 60000;

struct Practice {
  test::TempDir dir;
  db::DatabaseHandle handle;
  invoicing::NumberingDate today = invoicing::current_numbering_date();
  int next_session = kInvoiced + 1;  // the first session without a number
  std::uint32_t next_sequence = 0;

  Practice() {
    auto h = db::open_pool_with_key(dir / "quenterra.db3", util::random_secret<32>());
    if (!h) {
      std::fprintf(stderr, "%s\n", h.error().display().c_str());
      std::abort();
    }
    handle = std::move(*h);
    auto conn = db::pooled_connection(handle);
    if (!conn) std::abort();
    auto tx = (*conn)->transaction();
    if (!tx) std::abort();
    if (!(*conn)->execute("INSERT INTO tariff (legacy_id, label, amount, amount_minor, currency, is_active, "
                          "is_cancellation, is_default, created_at) VALUES ('t1', 'Séance', 60, 6000, 'EUR', 1, 0, 1, "
                          "'2024-01-01T00:00:00+00:00')")) {
      std::abort();
    }
    for (int i = 1; i <= 500; ++i) {
      if (!(*conn)->execute("INSERT INTO patient (legacy_id, first_name, last_name, created_at, updated_at) VALUES "
                            "(?1, 'Anne', 'MARTIN', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')",
                            {"patient-" + std::to_string(i)})) {
        std::abort();
      }
    }
    // The invoiced history: two earlier years, then this year's numbers
    // 1..(kInvoiced / 3).
    const std::uint32_t per_year = kInvoiced / 3;
    for (int i = 1; i <= kSessions; ++i) {
      std::optional<std::string> number;
      if (i <= kInvoiced) {
        const int age = 2 - (i - 1) / static_cast<int>(per_year);
        const auto sequence = static_cast<std::uint32_t>((i - 1) % per_year + 1);
        number = invoicing::format_invoice_number(invoicing::InvoiceNumberFormat::YearSeq, std::nullopt, "",
                                                  today.year - age, 1, sequence, 4);
      }
      auto r = (*conn)->execute(
          "INSERT INTO session (legacy_id, patient_id, date_start, duration_min, modality, motive, status, "
          "payment_status, billing_status, invoice_number, tariff_id, tariff_amount, tariff_amount_minor, currency, "
          "created_at, updated_at) VALUES (?1, ?2, '2024-01-01T10h00', 50, 'in_person', 'follow_up', 'completed', "
          "'unpaid', ?3, ?4, 1, 60, 6000, 'EUR', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')",
          {"session-" + std::to_string(i), 1 + i % 500, number ? "invoiced" : "pending", number});
      if (!r) std::abort();
    }
    next_sequence = per_year + 1;
    const std::string counters = "{\"" + std::to_string(today.year) + "\":" + std::to_string(next_sequence) + "}";
    if (!db::write_app_setting(**conn, "invoice_sequences", counters)) std::abort();
    if (!tx->commit()) std::abort();
    if (!(*conn)->exec("ANALYZE")) std::abort();
  }

  // The number the series gives next, as the document printed it.
  std::string expected_number() {
    return invoicing::format_invoice_number(invoicing::InvoiceNumberFormat::YearSeq, std::nullopt, "", today.year,
                                            today.month, next_sequence, 4);
  }
};

Practice& practice() {
  static Practice p;
  return p;
}

void record_next(benchmark::State& state, db::Connection& conn, const std::string& rendered) {
  Practice& p = practice();
  if (p.next_session > kSessions) {
    state.SkipWithError("no session left to number");
    return;
  }
  auto r = invoicing::record_saved_invoice(conn, p.next_session, rendered, "", "2026/03/facture.pdf");
  if (!r) {
    state.SkipWithError(r.error().display().c_str());
    return;
  }
  ++p.next_session;
  ++p.next_sequence;
}

void BM_AllocateAndAssign(benchmark::State& state) {
  Practice& p = practice();
  auto conn = db::pooled_connection(p.handle);
  if (!conn) std::abort();
  for (auto _ : state) {
    record_next(state, conn->get(), p.expected_number());
  }
}
BENCHMARK(BM_AllocateAndAssign)->Unit(benchmark::kMillisecond)->Iterations(2000);

void BM_PeekThenAllocateAndAssign(benchmark::State& state) {
  Practice& p = practice();
  auto conn = db::pooled_connection(p.handle);
  if (!conn) std::abort();
  for (auto _ : state) {
    auto printed = invoicing::peek_invoice_number(conn->get(), "", p.today.year, p.today.month);
    if (!printed) {
      state.SkipWithError(printed.error().display().c_str());
      break;
    }
    record_next(state, conn->get(), *printed);
  }
}
BENCHMARK(BM_PeekThenAllocateAndAssign)->Unit(benchmark::kMillisecond)->Iterations(2000);

// The floor under both: one committed write of one small row, with the
// database's durable commit (one flush of its log to disk).
void BM_BareCommitForComparison(benchmark::State& state) {
  Practice& p = practice();
  auto conn = db::pooled_connection(p.handle);
  if (!conn) std::abort();
  int n = 0;
  for (auto _ : state) {
    auto tx = conn->get().transaction();
    if (!tx || !db::write_app_setting(conn->get(), "bench_marker", std::to_string(++n)) || !tx->commit()) {
      state.SkipWithError("the commit failed");
      break;
    }
  }
}
BENCHMARK(BM_BareCommitForComparison)->Unit(benchmark::kMillisecond)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
