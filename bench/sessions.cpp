// The session register at a large practice's scale (bench/practice.h, by
// default 300,000 sessions of 5,000 patients): every shape of the session
// list the screens ask for, and one session created and one updated with all
// their rules. Each is measured as the command runs it (one pooled
// connection, the answer's text as the command writes it: a list page
// written straight from its rows) and next to it as the plain SQL
// that gives the same answer, run on a connection of our own to the same
// file ("raw_sql").
//
// At the end the process's memory is reported: its peak, the database
// library's heap and the page cache of the connections used.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "first_minute.h"
#include "practice.h"
#include "raw_sql.h"
#include "services/sessions/session_input.h"
#include "services/sessions/session_list.h"
#include "services/sessions/session_register.h"
#include "services/sessions/session_rules.h"
#include "util/json.h"

namespace {

using namespace tolvarin;
using bench::Plain;
using sessions::SessionListQuery;

bench::Practice& practice() {
  static bench::Practice p;
  return p;
}

bench::RawRunner& raw() {
  static bench::RawRunner r(practice().raw_connection());
  return r;
}

// --------------------------------------------------------------- the lists

constexpr const char* kItems =
    "SELECT s.id AS session_id, s.patient_id, "
    "(COALESCE(p.preferred_first_name, p.first_name) || ' ' || p.last_name) AS patient_display_name, "
    "COALESCE(p.preferred_first_name, p.first_name) AS patient_first_name, p.last_name AS patient_last_name, "
    "s.date_start, s.duration_min, s.motive, s.modality, s.status, s.payment_status, s.billing_status, "
    "s.email_status, s.email_sent_at, s.invoice_number, s.invoice_file_path, s.tariff_id, t.label AS tariff_label, "
    "s.tariff_amount, s.tariff_amount_minor, s.billed_amount_minor, s.currency, s.payment_method "
    "FROM session s INNER JOIN patient p ON p.id = s.patient_id LEFT JOIN tariff t ON t.id = s.tariff_id ";

constexpr const char* kCountAll = "SELECT COUNT(*) FROM patient p CROSS JOIN session s ON s.patient_id = p.id ";
// Whether every session has its patient row, from the same totals.
constexpr const char* kEverySessionKept =
    "SELECT (SELECT COALESCE(SUM(x.sessions), 0) FROM stats_patient_totals x) = (SELECT COALESCE(SUM(x.sessions), 0) "
    "FROM patient p CROSS JOIN stats_patient_totals x ON x.patient_id = p.id) AND NOT EXISTS (SELECT 1 FROM session "
    "WHERE patient_id IS NULL)";
// Without a filter: the sessions of the patients that exist, from the kept
// per-patient totals.
constexpr const char* kCountKept =
    "SELECT COALESCE(SUM(x.sessions), 0) FROM patient p CROSS JOIN stats_patient_totals x ON x.patient_id = p.id";
// Filters on the sessions read the patient index that holds every filtered
// column, without a look at the rows.
constexpr const char* kCountFiltered =
    "SELECT COUNT(*) FROM patient p CROSS JOIN session s INDEXED BY idx_session_list_patient ON s.patient_id = p.id ";

// The page's rows once its ids are known, in the page's order.
std::string items(const std::string& ids, const std::string& order) {
  return std::string(kItems) + "WHERE s.id IN (" + ids + ") ORDER BY " + order;
}

// Ids in start order through the start index; patient conditions once per
// patient.
std::string ids_by_start(const std::string& own, const std::string& patient, const std::string& order,
                         std::uint64_t limit, std::uint64_t offset) {
  return "SELECT s.id FROM session s INDEXED BY idx_session_list_date WHERE " + (own.empty() ? "" : own + " AND ") +
         "s.patient_id IN (SELECT p.id FROM patient p" + (patient.empty() ? "" : " WHERE " + patient) + ") ORDER BY " +
         order + " LIMIT " + std::to_string(limit) + " OFFSET " + std::to_string(offset);
}

constexpr const char* kNameSearch =
    "(normalize_search(p.first_name || ' ' || p.last_name) LIKE ?1 ESCAPE '\\' OR "
    "normalize_search(p.last_name || ' ' || p.first_name) LIKE ?1 ESCAPE '\\')";
constexpr const char* kUnpaidNotMailed =
    "s.status = 'completed' AND (s.payment_status = 'unpaid' OR s.payment_status IS NULL) "
    "AND (s.email_status IS NULL OR s.email_status != 'sent')";
// This year's billed sessions of the patient, read as a range of starts
// (texts of the year, then numbers from the year on).
constexpr const char* kRemainingSlots =
    "(p.mutuelle_sessions > 0 AND ((SELECT COUNT(*) FROM session s2 WHERE s2.patient_id = p.id AND s2.date_start >= "
    "?1 AND s2.date_start < ?2 AND s2.billing_status IN ('invoiced', 'paid') AND substr(s2.date_start, 1, 4) = ?3) + "
    "(SELECT COUNT(*) FROM session s2 WHERE s2.patient_id = p.id AND s2.date_start >= ?4 AND s2.date_start < '' AND "
    "s2.billing_status IN ('invoiced', 'paid') AND substr(s2.date_start, 1, 4) = ?3)) < p.mutuelle_sessions)";
constexpr const char* kNewest = "s.date_start DESC, s.id ASC";
constexpr const char* kOldest = "s.date_start ASC, s.id ASC";
constexpr const char* kByName = "LOWER(p.last_name) ASC, LOWER(p.first_name) ASC, s.id ASC";

struct Shape {
  std::string name;
  SessionListQuery query;
  std::vector<Plain> plain;
};

// Pages 100 and 1,000 of the default list and its last page, of `total`
// sessions. A page nearer the end than the start is read from the end, in
// the opposite order, as the command reads it.
std::vector<Shape> deep_pages(std::int64_t total) {
  std::vector<Shape> out;
  const std::int64_t last = (total + 49) / 50;
  for (const auto& [name, page] :
       {std::pair<std::string, std::int64_t>{"page_100", 100}, {"page_1000", 1000}, {"last_page", last}}) {
    SessionListQuery q;
    q.page = static_cast<std::uint32_t>(page);
    q.page_size = 50;
    const std::int64_t offset = (page - 1) * 50;
    const std::int64_t end = std::min<std::int64_t>(offset + 50, total);
    const bool from_end = total - offset < end;
    const std::string ids =
        from_end ? ids_by_start("", "", "s.date_start ASC, s.id DESC", static_cast<std::uint64_t>(end - offset),
                                static_cast<std::uint64_t>(total - end))
                 : ids_by_start("", "", kNewest, 50, static_cast<std::uint64_t>(offset));
    std::vector<Plain> plain = {{kCountKept, {}}};
    if (from_end || end < 2000) {
      plain.push_back({items(ids, kNewest), {}});
    } else {
      // A long walk: once it is known that every session has its patient,
      // without a look-up of each one's.
      plain.push_back({kEverySessionKept, {}});
      plain.push_back({items("SELECT s.id FROM session s INDEXED BY idx_session_list_date ORDER BY " +
                                 std::string(kNewest) + " LIMIT 50 OFFSET " + std::to_string(offset),
                             kNewest),
                       {}});
    }
    out.push_back({name, q, plain});
  }
  return out;
}

std::vector<Shape> shapes() {
  const std::string y = std::to_string(bench::current_year());
  const std::string march = "s.date_start >= '" + y + "-03-01T00h00' AND s.date_start <= '" + y + "-03-31T23h59'";
  const std::string june = "s.date_start >= '" + y + "-06-01T00h00' AND s.date_start <= '" + y + "-06-30T23h59'";
  const std::vector<Plain::Value> slots = {std::to_string(bench::current_year() - 1) + "~",
                                           std::to_string(bench::current_year() + 1) + "-", y,
                                           std::int64_t{bench::current_year()}};
  std::vector<Shape> out;
  auto add = [&](std::string name, const std::function<void(SessionListQuery&)>& set, std::vector<Plain> plain) {
    SessionListQuery q;
    set(q);
    out.push_back({std::move(name), std::move(q), std::move(plain)});
  };

  add("default_page", [](auto&) {}, {{kCountKept, {}}, {items(ids_by_start("", "", kNewest, 50, 0), kNewest), {}}});
  add("name_search", [](auto& q) { q.search = "elodie"; },
      {{kCountAll + std::string("WHERE ") + kNameSearch, {"%elodie%"}},
       {items(ids_by_start("", kNameSearch, kNewest, 50, 0), kNewest), {"%elodie%"}}});
  add("filters_sorted_by_patient",
      [](auto& q) {
        q.status = "completed";
        q.payment_status = "unpaid";
        q.email_status = "not_sent";
        q.sort_by = "patient";
        q.sort_order = "asc";
      },
      {{kCountFiltered + std::string("WHERE ") + kUnpaidNotMailed, {}},
       {items("SELECT s.id FROM patient p INDEXED BY idx_patient_name_lower CROSS JOIN session s INDEXED BY "
              "idx_session_list_patient ON s.patient_id = p.id WHERE " +
                  std::string(kUnpaidNotMailed) + " ORDER BY " + kByName + " LIMIT 50 OFFSET 0",
              kByName),
        {}}});
  for (const Shape& page : deep_pages(practice().sessions)) out.push_back(page);
  add("filters_one_month",
      [&](auto& q) {
        q.status = "completed";
        q.payment_status = "unpaid";
        q.email_status = "not_sent";
        q.date_from = y + "-03-01T00:00:00.000Z";
        q.date_to = y + "-03-31T23:59:59.999Z";
      },
      {{"SELECT COUNT(*) FROM session s INDEXED BY idx_session_list_date WHERE " + std::string(kUnpaidNotMailed) +
            " AND " + march + " AND s.patient_id IN (SELECT p.id FROM patient p)",
        {}},
       {items(ids_by_start(kUnpaidNotMailed + std::string(" AND ") + march, "", kNewest, 50, 0), kNewest), {}}});
  add("agenda_month",
      [&](auto& q) {
        q.date_from = y + "-06-01T00:00:00.000Z";
        q.date_to = y + "-06-30T23:59:59.999Z";
        q.page_size = 500;
        q.sort_order = "asc";
      },
      {{"SELECT COUNT(*) FROM session s INDEXED BY idx_session_list_date WHERE " + june +
            " AND s.patient_id IN (SELECT p.id FROM patient p)",
        {}},
       {items(ids_by_start(june, "", kOldest, 100, 0), kOldest), {}}});
  add("remaining_mutuelle_slots", [](auto& q) { q.has_remaining_mutuelle_slots = true; },
      {{kCountAll + std::string("WHERE ") + kRemainingSlots, slots},
       {items(ids_by_start("", kRemainingSlots, kNewest, 50, 0), kNewest), slots}});
  add("one_patient", [](auto& q) { q.patient_id = 42; },
      {{kCountAll + std::string("WHERE s.patient_id = 42"), {}},
       {items("SELECT s.id FROM patient p CROSS JOIN session s ON s.patient_id = p.id WHERE s.patient_id = 42 "
              "ORDER BY " +
                  std::string(kNewest) + " LIMIT 50 OFFSET 0",
              kNewest),
        {}}});
  add("sorted_by_patient",
      [](auto& q) {
        q.sort_by = "patient";
        q.sort_order = "asc";
      },
      {{kCountKept, {}},
       {items("SELECT s.id FROM patient p INDEXED BY idx_patient_name_lower CROSS JOIN session s ON s.patient_id = "
              "p.id ORDER BY " +
                  std::string(kByName) + " LIMIT 50 OFFSET 0",
              kByName),
        {}}});
  return out;
}

// The list as the command answers it: the page's rows written straight to
// the answer's text, which the reply then takes in.
std::expected<std::string, std::string> list_answer(const SessionListQuery& q) {
  auto written =
      bench::read_on(practice().handle, [&](db::Connection& c) { return sessions::write_session_list(c, q); });
  if (!written) return std::unexpected(written.error().display());
  return json::take_prewritten(json::prewritten(std::move(written->pieces)), "", "");
}

void list_command(benchmark::State& state, const SessionListQuery& q, bool cold) {
  for (auto _ : state) {
    if (cold) bench::write_elsewhere(state, raw());
    auto answer = list_answer(q);
    if (!answer) {
      state.SkipWithError(answer.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
}

// Whether each list's answer is the text of the records it answered with
// before the rows were written straight (built, then written).
bool answers_are_the_records_text(const std::vector<Shape>& shapes) {
  bool all_equal = true;
  for (const Shape& shape : shapes) {
    auto written = list_answer(shape.query);
    auto records =
        bench::read_on(practice().handle, [&](db::Connection& c) { return sessions::list_sessions(c, shape.query); });
    const bool equal = written && records && *written == json::compact(records->to_json());
    std::fprintf(stderr, "answers: %s %zu bytes, %s the records' text\n", shape.name.c_str(),
                 written ? written->size() : 0, equal ? "equal to" : "DIFFERENT FROM");
    all_equal = all_equal && equal;
  }
  return all_equal;
}

// --------------------------------------------------------------- the writes

// A planned session in the evening of a day with a full agenda (the range
// the overlap test reads holds the day's last sessions), one slot after
// another: 19h00 to 22h00 for the command, 23h00 for the plain SQL (which
// then has the command's sessions of that day in its range).
sessions::CheckedSession evening_session(int slot, bool plain = false) {
  auto& p = practice();
  sessions::CreateSessionInput in;
  in.patient_id = 1 + slot % p.patients;
  in.date_start = plain ? bench::days_ahead(1 + slot) + "T23h00"
                        : bench::days_ahead(1 + slot / 4) + "T" + std::to_string(19 + slot % 4) + "h00";
  in.duration_min = 50;
  in.modality = "in_person";
  in.motive = "follow_up";
  in.status = "to_do";
  in.payment_status = "paid";
  in.tariff_id = p.tariff_id;
  in.payment_method = "Carte bancaire";
  auto checked = sessions::check_session_fields(in);
  if (!checked) bench::die(checked.error().display());
  return *checked;
}

std::vector<std::int64_t>& created() {
  static std::vector<std::int64_t> ids;
  return ids;
}

void BM_CreateSession_command(benchmark::State& state) {
  auto& p = practice();
  static int slot = 0;
  for (auto _ : state) {
    const auto in = evening_session(slot++);
    const std::string now = util::format_rfc3339_utc_offset(util::now());
    auto s = bench::write_on(p.handle, [&](db::Connection& c) { return sessions::create_session(c, in, now); });
    if (!s) {
      state.SkipWithError(s.error().display().c_str());
      break;
    }
    created().push_back(s->id);
    std::string answer = json::compact(s->to_json());
    benchmark::DoNotOptimize(answer);
  }
}

// The statements the creation runs, in its transaction.
std::vector<Plain> create_statements(const sessions::CheckedSession& in, const std::string& now) {
  const std::string start = in.date_start;
  return {
      {"BEGIN IMMEDIATE", {}},
      {"SELECT COUNT(*) FROM session WHERE patient_id = ?1", {in.patient_id}},
      {"SELECT is_active, is_cancellation FROM tariff WHERE id = ?1", {*in.tariff_id}},
      {"SELECT id FROM session INDEXED BY idx_session_list_date WHERE date_start >= strftime('%Y-%m-%dT%Hh%M', "
       "replace(replace(?2, 'T', ' '), 'h', ':'), '-300 minutes') AND date_start < strftime('%Y-%m-%dT%Hh%M', "
       "replace(replace(?2, 'T', ' '), 'h', ':'), ?3 || ' minutes') AND status NOT IN ('cancelled', 'no_show') AND "
       "(?1 IS NULL OR id != ?1) AND strftime('%s', replace(replace(date_start, 'T', ' '), 'h', ':')) < "
       "strftime('%s', replace(replace(?2, 'T', ' '), 'h', ':'), ?3 || ' minutes') AND strftime('%s', "
       "replace(replace(date_start, 'T', ' '), 'h', ':'), duration_min || ' minutes') > strftime('%s', "
       "replace(replace(?2, 'T', ' '), 'h', ':')) UNION ALL SELECT id FROM session INDEXED BY "
       "idx_session_irregular_span WHERE (strftime('%Y-%m-%dT%Hh%M', replace(replace(date_start, 'T', ' '), 'h', "
       "':')) IS NOT date_start OR duration_min > 300) AND status NOT IN ('cancelled', 'no_show') AND (?1 IS NULL OR "
       "id != ?1) AND strftime('%s', replace(replace(date_start, 'T', ' '), 'h', ':')) < strftime('%s', "
       "replace(replace(?2, 'T', ' '), 'h', ':'), ?3 || ' minutes') AND strftime('%s', replace(replace(date_start, "
       "'T', ' '), 'h', ':'), duration_min || ' minutes') > strftime('%s', replace(replace(?2, 'T', ' '), 'h', ':')) "
       "LIMIT 1",
       {nullptr, start, in.duration_min}},
      {"SELECT value FROM app_settings WHERE key = ?1", {"payment_methods"}},
      {"SELECT amount_minor, currency FROM tariff WHERE id = ?1", {*in.tariff_id}},
      {"INSERT INTO session (legacy_id, practitioner_id, patient_id, cabinet_id, agenda_id, date_start, duration_min, "
       "modality, motive, status, payment_status, has_third_party, third_party_amount, tariff_id, tariff_amount, "
       "billed_amount, billing_status, invoice_number, payment_method, created_at, updated_at, currency, "
       "tariff_amount_minor) VALUES (?1, NULL, ?2, NULL, NULL, ?3, ?4, ?5, ?6, ?7, ?8, 0, NULL, ?9, 60, NULL, "
       "'pending', NULL, ?10, ?11, ?11, 'EUR', 6000)",
       {"raw-" + now, in.patient_id, start, in.duration_min, in.modality, in.motive, in.status, in.payment_status,
        *in.tariff_id, *in.payment_method, now}},
      {"DELETE FROM calendar_conflicts WHERE session_id = last_insert_rowid()", {}},
      {"SELECT id, dtstart, dtend FROM external_calendar_events WHERE all_day = 0", {}},
      {"SELECT id, patient_id, date_start, duration_min, modality, motive, status, payment_status, tariff_id, "
       "tariff_amount, tariff_amount_minor, currency, payment_method FROM session WHERE id = last_insert_rowid()",
       {}},
      {"COMMIT", {}},
  };
}

void BM_CreateSession_raw_sql(benchmark::State& state) {
  static int slot = 0;
  std::string error;
  for (auto _ : state) {
    if (!raw().run(create_statements(evening_session(slot++, true), util::format_rfc3339_utc_offset(util::now())),
                   error)) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
}

// The sessions made above, each moved by five minutes and back.
void BM_UpdateSession_command(benchmark::State& state) {
  auto& p = practice();
  std::size_t i = 0;
  for (auto _ : state) {
    if (created().empty()) {
      state.SkipWithError("no session created to update");
      break;
    }
    const std::int64_t id = created()[i % created().size()];
    auto in = evening_session(static_cast<int>(i % created().size()));
    in.duration_min = 45 + 5 * static_cast<std::int64_t>((i / created().size()) % 2);
    ++i;
    const std::string now = util::format_rfc3339_utc_offset(util::now());
    auto s = bench::write_on(p.handle, [&](db::Connection& c) { return sessions::update_session(c, id, in, now); });
    if (!s) {
      state.SkipWithError(s.error().display().c_str());
      break;
    }
    std::string answer = json::compact(s->to_json());
    benchmark::DoNotOptimize(answer);
  }
}

void BM_UpdateSession_raw_sql(benchmark::State& state) {
  std::string error;
  std::size_t i = 0;
  for (auto _ : state) {
    if (created().empty()) {
      state.SkipWithError("no session created to update");
      break;
    }
    const std::int64_t id = created()[i % created().size()];
    const auto in = evening_session(static_cast<int>(i % created().size()));
    const std::string now = util::format_rfc3339_utc_offset(util::now());
    const std::int64_t duration = 45 + 5 * static_cast<std::int64_t>((i / created().size()) % 2);
    ++i;
    auto statements = create_statements(in, now);
    // The same checks (the overlap test leaving the session out), then the
    // full update, the history row and the read back.
    std::vector<Plain> update = {
        {"BEGIN IMMEDIATE", {}},
        {"SELECT value FROM app_settings WHERE key = ?1", {"payment_methods"}},
        {"SELECT payment_status, patient_id, date_start, duration_min, modality, motive, status, billing_status, "
         "tariff_id FROM session WHERE id = ?1",
         {id}},
        {"SELECT COUNT(*) FROM session WHERE patient_id = ?1 AND id != ?2", {in.patient_id, id}},
        statements[2],
        statements[3],
        {"UPDATE session SET patient_id = ?1, date_start = ?2, duration_min = ?3, modality = ?4, motive = ?5, "
         "status = ?6, payment_status = ?7, tariff_id = ?8, tariff_amount = CASE WHEN ?8 IS NULL THEN NULL WHEN ?8 "
         "= tariff_id THEN tariff_amount ELSE (SELECT amount FROM tariff WHERE id = ?8) END, tariff_amount_minor = "
         "CASE WHEN ?8 IS NULL THEN NULL WHEN ?8 = tariff_id THEN tariff_amount_minor ELSE (SELECT amount_minor FROM "
         "tariff WHERE id = ?8) END, currency = CASE WHEN ?8 IS NULL THEN 'EUR' WHEN ?8 = tariff_id THEN currency "
         "ELSE (SELECT currency FROM tariff WHERE id = ?8) END, billing_status = 'pending', updated_at = ?9, "
         "payment_method = ?11 WHERE id = ?10",
         {in.patient_id, in.date_start, duration, in.modality, in.motive, in.status, in.payment_status, *in.tariff_id,
          now, id, *in.payment_method}},
        {"DELETE FROM calendar_conflicts WHERE session_id = ?1", {id}},
        {"SELECT id, dtstart, dtend FROM external_calendar_events WHERE all_day = 0", {}},
        {"INSERT INTO session_update_event (session_id, updated_at, created_at) VALUES (?1, ?2, ?2)", {id, now}},
        {"SELECT id, patient_id, date_start, duration_min, modality, motive, status, payment_status, tariff_id, "
         "tariff_amount, tariff_amount_minor, currency, payment_method FROM session WHERE id = ?1",
         {id}},
        {"COMMIT", {}},
    };
    update[5].values[0] = id;  // the overlap test leaves the session out
    update[5].values[2] = duration;
    if (!raw().run(update, error)) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!answers_are_the_records_text(shapes())) bench::die("an answer written from the rows is not the records' text");
  for (const Shape& shape : shapes()) {
    bench::with_min(
        benchmark::RegisterBenchmark(("list/" + shape.name + "/command").c_str(), list_command, shape.query, false));
    bench::with_min(
        benchmark::RegisterBenchmark(("list/" + shape.name + "/raw_sql").c_str(),
                                     [plain = shape.plain](benchmark::State& s) { bench::run_raw(s, raw(), plain); }));
  }
  // The same lists right after a save through another connection: the
  // command's connection starts from an empty page cache.
  for (const Shape& shape : shapes()) {
    if (shape.name != "default_page" && shape.name != "name_search" && shape.name != "filters_sorted_by_patient") {
      continue;
    }
    bench::with_min(benchmark::RegisterBenchmark(("list/" + shape.name + "/command_after_a_save_elsewhere").c_str(),
                                                 list_command, shape.query, true));
  }
  bench::with_min(benchmark::RegisterBenchmark("create_session/command", BM_CreateSession_command));
  bench::with_min(benchmark::RegisterBenchmark("create_session/raw_sql", BM_CreateSession_raw_sql));
  bench::with_min(benchmark::RegisterBenchmark("update_session/command", BM_UpdateSession_command));
  bench::with_min(benchmark::RegisterBenchmark("update_session/raw_sql", BM_UpdateSession_raw_sql));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  {
    // Pages 1, 100, 1,000 and the last, of the sessions there are now.
    auto total = bench::read_on(practice().handle, [](db::Connection& c) {
      return c.query_value<std::int64_t>("SELECT COUNT(*) FROM session");
    });
    bench::check(total, "count");
    std::vector<Shape> pages = deep_pages(*total);
    pages.insert(pages.begin(), shapes().front());
    pages.front().name = "page_1";
    std::vector<bench::FirstMinuteCase> cases;
    for (const Shape& page : pages) {
      cases.push_back({page.name,
                       [q = page.query](std::string& error) {
                         auto answer = list_answer(q);
                         if (!answer) {
                           error = answer.error();
                           return false;
                         }
                         benchmark::DoNotOptimize(answer);
                         return true;
                       },
                       page.plain});
    }
    if (!std::getenv("TOLVARIN_BENCH_SKIP_FIRST_MINUTE")) bench::report_first_minute(practice(), cases);
  }
  if (std::getenv("TOLVARIN_BENCH_UPGRADE")) {
    practice().reopen();
    practice().reopen_as_upgraded();
  }

  auto pooled = db::pooled_connection(practice().handle);
  bench::report_memory({{"the pooled connection", pooled ? (*pooled)->raw() : nullptr},
                        {"the plain-SQL connection", raw().connection().raw()}});
  return 0;
}
