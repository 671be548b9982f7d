// The session list, the three patient lists and the overlap test answer
// exactly as the plain statements they replace: each is run next to that
// statement (kept here word for word) on one generated practice with
// awkward data (accents, equal names and starts, NULL statuses, sessions
// without a patient row, starts in other forms, long durations), and the
// answers are compared row by row, member by member.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "services/patients/patient_lists.h"
#include "services/sessions/session_list.h"
#include "services/sessions/session_rules.h"
#include "services/sessions/session_time.h"
#include "services/validation/validators.h"
#include "support/practice_db.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/search_text.h"
#include "util/time_format.h"

namespace {

using namespace tolvarin;
using json::Json;
using sessions::SessionListQuery;

// ------------------------------------------------------------ the practice

// "s12" and the like (built in two steps: g++ 12 warns wrongly on
// "s" + std::to_string(12)).
std::string tag(const char* prefix, int n) {
  std::string out = prefix;
  out += std::to_string(n);
  return out;
}

struct Practice {
  test::PracticeDb db;
  // The UTC year, the same one that strftime('%Y', 'now') gives in the patient list statement.
  // Dates are built around it so that "this year" has sessions whenever the test runs.
  int year = std::stoi(util::format_utc_date(util::now()).substr(0, 4));
  std::vector<std::int64_t> patients;

  Practice() {
    auto conn = db.connection();
    // The fixed seed gives the same sequence of numbers on each run. Adding or removing a draw
    // shifts the later ones and so changes the rest of the practice.
    std::mt19937 rng(20260615);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // Reports a failed statement with its SQL and carries on, so one bad insert shows up here and
    // not just as a puzzling difference later.
    auto run = [&](const std::string& sql, db::Params params = {}) {
      auto r = conn->execute(sql, params);
      EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message);
    };
    // One transaction covers the thousands of inserts; without it each would be committed
    // separately, which is much slower.
    run("BEGIN");
    run("INSERT INTO tariff (legacy_id, label, amount, amount_minor, currency, is_active, created_at) "
        "VALUES ('t1', 'Séance', 60, 6000, 'EUR', 1, '2024-01-01T00:00:00+00:00')");
    const std::int64_t tariff = conn->last_insert_rowid();
    run("INSERT INTO tariff (legacy_id, label, amount, amount_minor, currency, is_active, created_at) "
        "VALUES ('t2', 'Gone', 50, 5000, 'EUR', 1, '2024-01-01T00:00:00+00:00')");
    // Sessions are given this tariff and its row is deleted at the end, which leaves them with a
    // tariff_id that leads nowhere.
    const std::int64_t gone_tariff = conn->last_insert_rowid();

    static const char* const kFirst[] = {"Élodie", "elodie", "Éloïse", "Marc", "Louise", "Paul", "Zoé", "Max"};
    // "A_B" and "AXB" differ where LIKE would take the underscore as a wildcard, and "50%" holds
    // the other wildcard, so a search that doesn't escape them finds too much.
    static const char* const kLast[] = {"ROUX", "Roux", "DURAND", "ÉMILE", "de Villiers", "A_B", "AXB", "50%"};
    // The remainders of i choose the case. For i = 13 the patient is "Paul" "Roux 3", without a
    // preferred name, with a phone, an allowance of 1, a tariff and a portal id, and is deleted
    // because 13 % 9 is 4.
    for (int i = 0; i < 64; ++i) {
      // Names repeat (equal last and first names exist); a few patients have
      // no session, some are deleted, allowances vary (NULL among them).
      run("INSERT INTO patient (legacy_id, first_name, last_name, preferred_first_name, email, phone, "
          "mutuelle_sessions, default_tariff_id, created_at, updated_at, deleted_at, portal_patient_id) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9, ?10, ?11)",
          {tag("p", i), std::string(kFirst[i % 8]),
           std::string(kLast[(i / 8) % 8]) + (i % 3 == 0 ? "" : " " + std::to_string(i % 5)),
           i % 4 == 0 ? db::Param("Lou") : db::Param(nullptr), tag("p", i) + "@example.fr",
           i % 2 ? db::Param("0600") : db::Param(nullptr), i % 7 == 0 ? db::Param(nullptr) : db::Param(i % 6),
           i % 5 ? db::Param(tariff) : db::Param(nullptr), "2024-01-01T00:00:00+00:00",
           i % 9 == 4 ? db::Param("2025-01-01T00:00:00+00:00") : db::Param(nullptr),
           i % 6 == 1 ? db::Param("portal") : db::Param(nullptr)});
      // Kept in order of i, so patients[i] is the row with legacy key "p" plus i. Later code
      // relies on this to pick a patient with known properties.
      patients.push_back(conn->last_insert_rowid());
    }

    // A value listed twice is drawn twice as often, and a nullptr entry is stored as NULL.
    static const char* const kStatus[] = {"completed", "to_do", "cancelled", "no_show", "completed"};
    static const char* const kBilling[] = {"pending", "invoiced", "paid", nullptr};
    static const char* const kPayment[] = {"unpaid", "paid", "unpaid"};
    static const char* const kEmail[] = {nullptr, "pending", "sent", "failed"};
    static const char* const kModality[] = {"in_person", "remote"};
    for (int i = 0; i < 2500; ++i) {
      // Starts over four years around this one, on a coarse grid so that
      // equal starts are common; the last patients never get a session.
      char date[64];
      // Years run from two before this one to one after. Days stop at 28 so that each date exists
      // in its month, and the times are 08h00 to 10h15.
      std::snprintf(date, sizeof date, "%04d-%02d-%02dT%02dh%02d", year - 2 + pick(4), 1 + pick(12), 1 + pick(28),
                    8 + pick(3), 15 * pick(2));
      // Drawn once and kept because the invoice number depends on it: a row without a billing
      // status gets no invoice number either.
      const char* billing = kBilling[pick(4)];
      // pick(60) leaves patients 60 to 63 out. Durations are 15 to 90 minutes. About one session
      // in five has no tariff, and about one in nine of the rest has the tariff that is deleted
      // later.
      run("INSERT INTO session (legacy_id, patient_id, date_start, duration_min, modality, motive, status, "
          "payment_status, billing_status, email_status, email_sent_at, invoice_number, tariff_id, tariff_amount, "
          "tariff_amount_minor, currency, payment_method, created_at, updated_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, 'follow_up', ?6, ?7, ?8, ?9, ?10, ?11, ?12, 60, 6000, 'EUR', ?13, ?14, ?14)",
          {tag("s", i), patients[static_cast<std::size_t>(pick(60))], std::string(date), 15 * (1 + pick(6)),
           kModality[pick(2)], kStatus[pick(5)], kPayment[pick(3)], billing, kEmail[pick(4)],
           pick(3) ? db::Param(nullptr) : db::Param("2026-01-01T10:00:00+00:00"),
           billing ? db::Param(tag("F-", i)) : db::Param(nullptr),
           pick(5) ? db::Param(pick(9) ? tariff : gone_tariff) : db::Param(nullptr),
           pick(4) ? db::Param("Carte bancaire") : db::Param(nullptr), "2024-01-01T00:00:00+00:00"});
    }

    // Rows that only other means write: starts in other forms, one the
    // database reads as another day, unreadable ones, a number; long and
    // missing durations; sessions whose patient row is gone or missing.
    const std::string y = std::to_string(year);
    struct Odd {
      std::string start;
      std::optional<std::int64_t> duration;
    };
    // With 400 minutes, the 5 May session runs from 09h00 to 15h40. With 2000 minutes, the 6 May
    // one ends at 10h20 on 7 May, a day after its start. The +02:00 start is 10:00 UTC, the same
    // moment as the row before it.
    const Odd odd[] = {
        {y + "-05-04T10:00", 60},           {y + "-05-04T12:00:00+02:00", 60},
        {y + "-02-30T10h00", 60},           {"garbage", 60},
        {y + "-05-05T09h00", 400},          {y + "-05-06T01h00", 2000},
        {y + "-05-07T10h00", std::nullopt}, {y + "-05-08T10h00", -30},
        {y + "-05-09T10h00:00", 60},        {y + "-05-10 10:00", 60},
    };
    int n = 0;
    for (const Odd& o : odd) {
      // A braced list is evaluated from left to right, so ++n has happened when patients[n] is
      // read: the first row is "odd1" and belongs to patients[1]. These rows are invoiced and so
      // can count against an allowance.
      run("INSERT INTO session (legacy_id, patient_id, date_start, duration_min, modality, motive, status, "
          "payment_status, billing_status, currency, created_at, updated_at) "
          "VALUES (?1, ?2, ?3, ?4, 'remote', 'follow_up', 'to_do', 'unpaid', 'invoiced', 'EUR', ?5, ?5)",
          {tag("odd", ++n), patients[static_cast<std::size_t>(n)], o.start, o.duration, "2024-01-01T00:00:00+00:00"});
    }
    // Starts stored as numbers whose text begins with this year (or the
    // last): they count against the allowance as any start of the year. Their
    // patient (allowed one session a year, with one more session pending)
    // has used it up by them alone.
    const std::string pending_start = y + "-01-02T10h00";
    // For 2026 the starts are 20260315, 2026.5, 20251201 and "2026-01-02T10h00". The first two
    // count for 2026, the third belongs to the year before and the last is still pending.
    const std::vector<std::pair<db::Param, const char*>> numbers = {{year * 10000 + 315, "paid"},
                                                                    {year + 0.5, "invoiced"},
                                                                    {(year - 1) * 10000 + 1201, "paid"},
                                                                    {pending_start, "pending"}};
    for (const auto& [start, billing] : numbers) {
      // Index 61 gets none of the random sessions, its allowance is 61 % 6 = 1 and it isn't
      // deleted, so these four rows alone decide its result.
      run("INSERT INTO session (legacy_id, patient_id, date_start, duration_min, modality, motive, status, "
          "payment_status, billing_status, currency, created_at, updated_at) "
          "VALUES (?1, ?2, ?3, 50, 'remote', 'follow_up', 'completed', 'unpaid', ?4, 'EUR', ?5, ?5)",
          {tag("number", ++n), patients[61], start, billing, "2024-01-01T00:00:00+00:00"});
    }
    // The commit has to come first: SQLite ignores a change of foreign_keys inside a transaction.
    run("COMMIT");
    run("PRAGMA foreign_keys=OFF");
    // One session names a patient that doesn't exist and the other names none. The joined lists
    // leave both out, but the overlap test reads the session table alone and must count them.
    run("INSERT INTO session (legacy_id, patient_id, date_start, duration_min, modality, motive, status, "
        "payment_status, billing_status, currency, created_at, updated_at) VALUES "
        "('orphan1', 9999, ?1, 50, 'remote', 'follow_up', 'completed', 'unpaid', 'pending', 'EUR', ?2, ?2), "
        "('orphan2', NULL, ?1, 50, 'remote', 'follow_up', 'completed', 'unpaid', 'pending', 'EUR', ?2, ?2)",
        {y + "-03-03T10h00", "2024-01-01T00:00:00+00:00"});
    // Done while foreign keys are off, since sessions still point to this tariff.
    run("DELETE FROM tariff WHERE id = ?1", {gone_tariff});
    run("PRAGMA foreign_keys=ON");
    // Gives the query planner statistics on the finished data, so it must follow the inserts and
    // the deletion.
    run("ANALYZE");
  }
};

// Built at the first call and shared by the tests of this process. A row that one test adds stays
// there for the tests that run after it.
Practice& practice() {
  static Practice p;
  return p;
}

// Every cell of every row, as JSON values, in the statement's order.
std::vector<Json> rows_of(db::Connection& conn, const std::string& sql, const std::vector<db::Param>& params) {
  auto st = conn.prepare(sql);
  EXPECT_TRUE(st.has_value()) << sql << ": " << (st ? "" : st.error().message);
  // The failure is already recorded; returning no rows avoids using a statement that doesn't
  // exist.
  if (!st) return {};
  // SQLite numbers its parameters from 1, the vector from 0.
  for (std::size_t i = 0; i < params.size(); ++i) EXPECT_TRUE(st->bind_at(static_cast<int>(i + 1), params[i]));
  std::vector<Json> out;
  for (;;) {
    auto has = st->step();
    EXPECT_TRUE(has.has_value()) << sql << ": " << (has ? "" : has.error().message);
    // Ends the loop on an error as well as after the last row, so a failing statement can't loop
    // forever.
    if (!has || !*has) break;
    const db::Row row = st->row();
    Json r = Json::object();
    for (int c = 0; c < row.column_count(); ++c) {
      const std::string name(row.column_name(c));
      // Tries integer, then real, then text, and the first reading that succeeds sets the JSON
      // type. The session list test depends on this to tell a start stored as text from one stored
      // as a number.
      if (row.get<std::optional<std::int64_t>>(c)) {
        r[name] = json::encode(*row.get<std::optional<std::int64_t>>(c));
      } else if (row.get<std::optional<double>>(c)) {
        r[name] = json::encode(*row.get<std::optional<double>>(c));
      } else {
        r[name] = json::encode(row.get<std::optional<std::string>>(c).value());
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Puts the records of each run of equal order keys in id order, so that two
// answers that both honour the order compare equal whatever order the
// statement left such records in. Each answer is first checked to be sorted.
void settle_ties(std::vector<Json>& rows, const std::function<Json(const Json&)>& key,
                 const std::function<bool(const Json&, const Json&)>& before, const char* what) {
  // Compares neighbours only, which is enough to show the whole list is sorted. Equal keys pass,
  // and a list of no rows or one has nothing to check.
  for (std::size_t i = 1; i < rows.size(); ++i) {
    EXPECT_FALSE(before(key(rows[i]), key(rows[i - 1]))) << what << " out of order at " << i;
  }
  // [i, j) is one run of equal keys. If the rows with ids 7 and 3 share a name they become 3 and
  // 7, while a run of one stays as it is; i then jumps to the next run.
  for (std::size_t i = 0; i < rows.size();) {
    std::size_t j = i + 1;
    while (j < rows.size() && key(rows[j]) == key(rows[i])) ++j;
    std::sort(rows.begin() + static_cast<long>(i), rows.begin() + static_cast<long>(j),
              [](const Json& a, const Json& b) { return a["id"].get<std::int64_t>() < b["id"].get<std::int64_t>(); });
    i = j;
  }
}

// Byte-wise text order with NULL first, as the database compares.
bool text_before(const Json& a, const Json& b) {
  // Two NULLs are equal, so neither comes before the other. Bytes also put "ÉMILE" after "de
  // Villiers", because the first byte of É in UTF-8 is greater than any ASCII letter.
  if (a.is_null() || b.is_null()) return a.is_null() && !b.is_null();
  return a.get<std::string>() < b.get<std::string>();
}

// ------------------------------------------------------------ session list

// The list as one plain count and one plain page over the join, each filter
// written as the session list first wrote it.
struct ReferenceList {
  std::string where;
  std::vector<db::Param> values;
  std::vector<std::string> texts;  // keeps the bound texts alive

  // The number of texts must match the number of ? marks in the condition. The marks are bound by
  // position, so conditions and texts have to be added in the same order.
  void add(const std::string& condition, std::vector<std::string> bound = {}) {
    where += where.empty() ? "WHERE " : " AND ";
    where += condition;
    for (auto& t : bound) texts.push_back(std::move(t));
  }

  explicit ReferenceList(const SessionListQuery& q, int year) {
    using validation::normalize_optional_text;
    texts.reserve(32);
    if (auto v = normalize_optional_text(q.modality)) add("s.modality = ?", {*v});
    if (auto v = normalize_optional_text(q.status)) add("s.status = ?", {*v});
    // A NULL payment status counts as unpaid, so that filter needs the extra condition; other
    // values are compared directly.
    if (auto v = normalize_optional_text(q.payment_status)) {
      add(*v == "unpaid" ? "(s.payment_status = ? OR s.payment_status IS NULL)" : "s.payment_status = ?", {*v});
    }
    // The same rule with "pending" as the value that NULL stands for. The generated sessions
    // include NULL billing statuses, so this branch changes the answer.
    if (auto v = normalize_optional_text(q.billing_status)) {
      add(*v == "pending" ? "(s.billing_status = ? OR s.billing_status IS NULL)" : "s.billing_status = ?", {*v});
    }
    if (auto v = normalize_optional_text(q.email_status)) {
      // "not_sent" is not a stored value but means anything other than sent. The NULL test is
      // needed because NULL != 'sent' is not true in SQL. This condition binds no text.
      if (*v == "not_sent") {
        add("(s.email_status IS NULL OR s.email_status != 'sent')");
      } else {
        add("s.email_status = ?", {*v});
      }
    }
    if (auto v = normalize_optional_text(q.date_from)) {
      // Starts are compared as text, so the limit is first turned into the stored form. A limit
      // that can't be converted is used as it was given.
      add("s.date_start >= ?", {sessions::session_list_bound(*v, sessions::BoundSide::Lower).value_or(*v)});
    }
    if (auto v = normalize_optional_text(q.date_to)) {
      add("s.date_start <= ?", {sessions::session_list_bound(*v, sessions::BoundSide::Upper).value_or(*v)});
    }
    if (auto v = normalize_optional_text(q.search)) {
      // The escapes make the search literal: a normalised "_" becomes "%\_%" and finds "A_B" but
      // not "AXB". An empty normalised text gives "%%", which matches each name that isn't NULL.
      std::string pattern = "%";
      for (char c : util::normalize_search(*v)) {
        if (c == '\\' || c == '%' || c == '_') pattern += '\\';
        pattern += c;
      }
      pattern += '%';
      // The name is tried in both orders so that "roux elo" finds a patient whether the first or
      // the last name comes first. The pattern is therefore bound twice.
      add("(normalize_search(p.first_name || ' ' || p.last_name) LIKE ? ESCAPE '\\' OR "
          "normalize_search(p.last_name || ' ' || p.first_name) LIKE ? ESCAPE '\\')",
          {pattern, pattern});
    }
    // A NULL allowance is neither above 0 nor equal to 0, so such patients' sessions appear under
    // neither "yes" nor "no".
    if (q.has_mutuelle == "yes") add("(p.mutuelle_sessions > 0)");
    if (q.has_mutuelle == "no") add("(p.mutuelle_sessions = 0)");
    if (q.has_remaining_mutuelle_slots == true) {
      // Counts the patient's own billed sessions of the year, whatever the other filters are. The
      // patient with an allowance of 1 and two such sessions fails 2 < 1, so none of that
      // patient's sessions are listed.
      add("(p.mutuelle_sessions > 0 AND (SELECT COUNT(*) FROM session s2 WHERE s2.patient_id = s.patient_id "
          "AND s2.billing_status IN ('invoiced', 'paid') AND substr(s2.date_start, 1, 4) = ?) < p.mutuelle_sessions)",
          {std::to_string(year)});
    }
    // The texts are bound once the list is complete. The patient id is a number and can't go into
    // texts, so its condition must be the last one for its value to line up with its mark.
    for (const auto& t : texts) values.emplace_back(t);
    if (q.patient_id) {
      where += where.empty() ? "WHERE " : " AND ";
      where += "s.patient_id = ?";
      values.emplace_back(*q.patient_id);
    }
  }
};

std::vector<SessionListQuery> list_queries(const Practice& p) {
  const std::string y = std::to_string(p.year);
  std::vector<SessionListQuery> out;
  auto add = [&](const std::function<void(SessionListQuery&)>& set) {
    SessionListQuery q;
    set(q);
    out.push_back(q);
  };
  // A query with nothing set, which exercises the list's own defaults.
  add([](auto&) {});
  for (const char* sort_by : {"date", "patient"}) {
    for (const char* order : {"asc", "desc"}) {
      // At 50 a page, the 2,514 sessions that have a patient row fill 50 pages and leave 14 on
      // page 51. Pages 49 to 51 therefore cross the end of the list, and page 400 lies beyond it.
      for (std::uint32_t page : {1u, 2u, 7u, 30u, 49u, 50u, 51u, 400u}) {
        for (std::uint32_t size : {1u, 50u, 100u}) {
          add([&](auto& q) {
            q.sort_by = sort_by;
            q.sort_order = order;
            q.page = page;
            q.page_size = size;
          });
        }
      }
    }
  }
  const std::vector<std::function<void(SessionListQuery&)>> filters = {
      [](auto& q) { q.status = "completed"; },
      [](auto& q) { q.payment_status = " unpaid "; },
      [](auto& q) { q.payment_status = "paid"; },
      [](auto& q) { q.billing_status = "pending"; },
      [](auto& q) { q.billing_status = "invoiced"; },
      [](auto& q) { q.email_status = "not_sent"; },
      [](auto& q) { q.email_status = "failed"; },
      [](auto& q) { q.modality = "remote"; },
      [&](auto& q) {
        // Limits in full timestamp form with milliseconds and a Z; the next filter gives a bare
        // date, so both forms are converted.
        q.date_from = y + "-03-01T00:00:00.000Z";
        q.date_to = y + "-03-31T23:59:59.999Z";
      },
      [&](auto& q) { q.date_from = y + "-06-01"; },
      [](auto& q) { q.search = "elo"; },
      [](auto& q) { q.search = "roux elo"; },
      [](auto& q) { q.search = "_"; },
      [](auto& q) { q.search = "%"; },
      [](auto& q) { q.search = "\xcc\x81"; },  // a lone combining mark: matches everything
      [](auto& q) { q.search = "nobody"; },
      [](auto& q) { q.has_mutuelle = "yes"; },
      [](auto& q) { q.has_mutuelle = "no"; },
      [](auto& q) { q.has_remaining_mutuelle_slots = true; },
      [&](auto& q) { q.patient_id = p.patients[3]; },
      [&](auto& q) { q.patient_id = p.patients[63]; },  // no sessions
      [](auto& q) {
        // Mixes conditions that bind a text with one that binds none, which would show values
        // sliding to the wrong mark.
        q.status = "completed";
        q.payment_status = "unpaid";
        q.email_status = "not_sent";
      },
      [&](auto& q) {
        q.search = "ROUX";
        q.has_remaining_mutuelle_slots = true;
        q.date_from = y + "-01-01";
      },
      [](auto& q) {
        q.has_mutuelle = "yes";
        q.billing_status = "pending";
        q.modality = "in_person";
      },
  };
  for (const auto& filter : filters) {
    for (const char* sort_by : {"date", "patient"}) {
      for (std::uint32_t page : {1u, 2u, 5u, 12u}) {
        add([&](auto& q) {
          filter(q);
          q.sort_by = sort_by;
          // Odd pages ascend and even ones descend, so both directions are covered without
          // doubling the number of queries.
          q.sort_order = page % 2 ? "asc" : "desc";
          q.page = page;
          q.page_size = 20;
        });
      }
    }
  }
  return out;
}

TEST(ReferenceAnswers, SessionListPagesAndTotals) {
  auto& p = practice();
  auto conn = p.db.connection();
  // The aliases must equal the member names in an item's JSON, because whole records are compared
  // below.
  constexpr std::string_view kColumns =
      "SELECT s.id AS session_id, s.patient_id, "
      "(COALESCE(p.preferred_first_name, p.first_name) || ' ' || p.last_name) AS patient_display_name, "
      "COALESCE(p.preferred_first_name, p.first_name) AS patient_first_name, p.last_name AS patient_last_name, "
      "s.date_start, s.duration_min, s.motive, s.modality, s.status, s.payment_status, s.billing_status, "
      "s.email_status, s.email_sent_at, s.invoice_number, s.invoice_file_path, s.tariff_id, t.label AS tariff_label, "
      "s.tariff_amount, s.tariff_amount_minor, s.billed_amount_minor, s.currency, s.payment_method ";
  int compared = 0;
  for (const SessionListQuery& q : list_queries(p)) {
    const std::string label = json::compact(Json{{"sort", q.sort_by.value_or("")},
                                                 {"order", q.sort_order.value_or("")},
                                                 {"page", q.page.value_or(0)},
                                                 {"size", q.page_size.value_or(0)},
                                                 {"search", q.search.value_or("")},
                                                 {"status", q.status.value_or("")}});
    auto got = sessions::list_sessions(*conn, q);
    const ReferenceList ref(q, p.year);
    const auto page = sessions::effective_page(q);
    const auto order = sessions::session_list_order(q.sort_by, q.sort_order);
    // Takes the ORDER BY text from the session code for the order it settled on. The statement
    // adds s.id, so sessions with equal starts have one right place and can't move between pages.
    sessions::SessionQueryBuilder ordered;
    ordered.order_by(order.key, order.direction);
    // The total is counted without LIMIT, and the inner join leaves out the sessions that have no
    // patient row.
    const auto count =
        rows_of(*conn, "SELECT COUNT(*) AS n FROM session s INNER JOIN patient p ON p.id = s.patient_id " + ref.where,
                ref.values);
    ASSERT_EQ(count.size(), 1u);

    std::vector<db::Param> values = ref.values;
    // LIMIT and OFFSET are the last marks in the statement, so their values go after those of the
    // filters.
    values.emplace_back(static_cast<std::int64_t>(page.page_size));
    // Page 7 at 50 a page skips 300 rows. The cast comes before the multiplication so that the
    // product is 64-bit.
    values.emplace_back(static_cast<std::int64_t>(page.page - 1) * page.page_size);
    // The LEFT JOIN keeps sessions that have no tariff or whose tariff was deleted; their label is
    // NULL.
    const auto want = rows_of(*conn,
                              std::string(kColumns) +
                                  "FROM session s INNER JOIN patient p ON p.id = s.patient_id "
                                  "LEFT JOIN tariff t ON t.id = s.tariff_id " +
                                  ref.where + " " + ordered.order_text().value() + ", s.id ASC LIMIT ? OFFSET ?",
                              values);
    // A page holding a row that has no value where the list needs one
    // (a missing duration) fails as a whole, as it always did.
    const bool unreadable = std::any_of(want.begin(), want.end(), [](const Json& row) {
      return row["duration_min"].is_null() || row["payment_status"].is_null() || row["status"].is_null() ||
             !row["date_start"].is_string();
    });
    if (unreadable) {
      EXPECT_FALSE(got.has_value()) << label;
      // There are no items to compare with, so the query ends here and adds nothing to the count
      // of compared rows.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << label << ": " << got.error().display();
    EXPECT_EQ(got->total, count[0]["n"].get<std::uint64_t>()) << label;
    ASSERT_EQ(got->items.size(), want.size()) << label;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got->items[i].to_json(), want[i]) << label << " row " << i;
    }
    EXPECT_EQ(got->page, page.page);
    EXPECT_EQ(got->page_size, page.page_size);
    compared += static_cast<int>(want.size());
  }
  // Guards against a pass in which nearly all pages were empty or unreadable and little was
  // compared.
  EXPECT_GT(compared, 3000);
}

// ------------------------------------------------------------ patient lists

TEST(ReferenceAnswers, PatientLists) {
  auto& p = practice();
  auto conn = p.db.connection();
  // Last name first, then first name, matching the ORDER BY of the statements this key is used
  // with.
  auto by_name = [](const Json& r) { return Json::array({r["last_name"], r["first_name"]}); };
  auto name_before = [](const Json& a, const Json& b) {
    if (a[0] != b[0]) return text_before(a[0], b[0]);
    return text_before(a[1], b[1]);
  };

  {
    auto got = patients::query_patient_list(*conn);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    // COUNT(s.id) gives 0 for a patient without sessions, where COUNT(*) would give 1 for the
    // joined row. The allowance needs its own subquery because the outer count takes sessions of
    // any year and billing status.
    auto want = rows_of(*conn,
                        "SELECT p.id, p.first_name, p.last_name, p.preferred_first_name, p.default_tariff_id, p.email, "
                        "p.phone, p.created_at, (p.portal_patient_id IS NOT NULL) AS has_portal_space, "
                        "COUNT(s.id) AS session_count, MAX(s.date_start) AS last_session_date, "
                        "COALESCE(p.mutuelle_sessions, 0) - (SELECT COUNT(*) FROM session sm "
                        "WHERE sm.patient_id = p.id AND sm.billing_status IN ('invoiced', 'paid') "
                        "AND substr(sm.date_start, 1, 4) = strftime('%Y', 'now')) AS remaining_mutuelle "
                        "FROM patient p LEFT JOIN session s ON s.patient_id = p.id WHERE p.deleted_at IS NULL "
                        "GROUP BY p.id ORDER BY p.last_name ASC, p.first_name ASC",
                        {});
    std::vector<Json> have;
    for (const auto& item : *got) have.push_back(json::encode(item));
    for (auto& w : want) {
      // SQL gives 0 or 1 here and the list gives a boolean, so the reference value is converted
      // before comparing.
      w["has_portal_space"] = w["has_portal_space"].get<std::int64_t>() != 0;
      // The list doesn't go below zero. The patient with an allowance of 1 and two billed sessions
      // this year gets -1 from the statement and 0 from the list.
      w["remaining_mutuelle"] = std::max<std::int64_t>(0, w["remaining_mutuelle"].get<std::int64_t>());
    }
    settle_ties(have, by_name, name_before, "get_all_patients");
    settle_ties(want, by_name, name_before, "reference patient list");
    ASSERT_EQ(have.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      // Goes member by member so that a failure names the member and the row.
      for (auto& [key, value] : want[i].items()) EXPECT_EQ(have[i][key], value) << key << " of row " << i;
    }
    // Of the 64 patients, the seven with i % 9 equal to 4 are deleted, which leaves 57.
    EXPECT_GT(want.size(), 50u);
  }

  for (std::int64_t limit : {1, 5, 10}) {
    auto got = patients::query_recent_patients(*conn, limit);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    // Compared in the statement's own order, without settle_ties: under a limit, a tie could
    // change which patients are in the answer, and sorting by id can't settle that.
    const auto want = rows_of(*conn,
                              "SELECT p.id, p.first_name, p.last_name, MAX(s.date_start) AS last_session_date "
                              "FROM patient p LEFT JOIN session s ON s.patient_id = p.id WHERE p.deleted_at IS NULL "
                              "GROUP BY p.id ORDER BY last_session_date DESC NULLS LAST, p.last_name ASC LIMIT ?1",
                              {limit});
    ASSERT_EQ(got->size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ((*got)[i].to_json(), want[i]) << limit << " row " << i;
  }

  {
    auto got = patients::query_patients_with_remaining_mutuelle(*conn);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    // The billing and year conditions stand in the ON clause, so a patient with no billed session
    // this year stays with a count of 0; in WHERE that patient would be lost. HAVING drops used-up
    // allowances, so what remains is at least 1.
    auto want = rows_of(*conn,
                        "SELECT p.id, p.first_name, p.last_name, p.preferred_first_name, p.email, p.mutuelle_sessions, "
                        "COUNT(s.id) AS invoiced_this_year, p.mutuelle_sessions - COUNT(s.id) AS remaining_sessions "
                        "FROM patient p LEFT JOIN session s ON s.patient_id = p.id "
                        "AND s.billing_status IN ('invoiced', 'paid') AND substr(s.date_start, 1, 4) = ?1 "
                        "WHERE p.deleted_at IS NULL AND p.mutuelle_sessions > 0 GROUP BY p.id "
                        "HAVING invoiced_this_year < p.mutuelle_sessions ORDER BY p.last_name ASC, p.first_name ASC",
                        {std::to_string(p.year)});
    std::vector<Json> have;
    for (const auto& item : *got) have.push_back(json::encode(item));
    settle_ties(have, by_name, name_before, "get_patients_with_remaining_mutuelle");
    settle_ties(want, by_name, name_before, "reference remaining list");
    // Compares the whole lists, so a different length fails as well.
    EXPECT_EQ(have, want);
    EXPECT_GT(want.size(), 5u);
  }
}

// ------------------------------------------------------------ overlap test

TEST(ReferenceAnswers, OverlapTest) {
  auto& p = practice();
  auto conn = p.db.connection();
  // Two sessions overlap when each starts before the other ends. Both comparisons are strict, so a
  // probe at 11h00 doesn't meet a session from 10h00 to 11h00. The replaces turn "T09h00" into "
  // 09:00", which SQLite can read. An unreadable start or a missing duration gives NULL and so no
  // overlap.
  constexpr std::string_view kReference =
      "SELECT id FROM session WHERE status NOT IN ('cancelled', 'no_show') AND (?1 IS NULL OR id != ?1) "
      "AND strftime('%s', replace(replace(date_start, 'T', ' '), 'h', ':')) "
      "< strftime('%s', replace(replace(?2, 'T', ' '), 'h', ':'), ?3 || ' minutes') "
      "AND strftime('%s', replace(replace(date_start, 'T', ' '), 'h', ':'), duration_min || ' minutes') "
      "> strftime('%s', replace(replace(?2, 'T', ' '), 'h', ':')) LIMIT 1";

  // Probes around every odd row and on random slots of the ordinary grid,
  // some leaving out one session that would meet them.
  std::vector<std::string> starts;
  const std::string y = std::to_string(p.year);
  for (const char* day : {"-05-04", "-05-05", "-05-06", "-05-07", "-05-08", "-05-09", "-05-10", "-03-02", "-03-03",
                          "-02-28", "-03-01", "-03-02"}) {
    // Steps of 50 minutes give 29 probes a day and drift across the hour, so they fall before,
    // inside and after the sessions; minute 650 gives "T10h50".
    for (int minute = 0; minute < 24 * 60; minute += 50) {
      char t[16];
      std::snprintf(t, sizeof t, "T%02dh%02d", minute / 60, minute % 60);
      starts.push_back(y + day + t);
    }
  }
  std::mt19937 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int i = 0; i < 250; ++i) {
    char t[64];
    // Starts fall between 07h00 and 11h55 in steps of five minutes, so many lie between the
    // quarter hours on which the generated sessions begin.
    std::snprintf(t, sizeof t, "%04d-%02d-%02dT%02dh%02d", p.year - 2 + pick(4), 1 + pick(12), 1 + pick(28),
                  7 + pick(5), 5 * pick(12));
    starts.push_back(t);
  }
  // A start stored as a number (the column takes one): no list can show it,
  // the overlap test must still read it as the database does.
  ASSERT_TRUE(
      conn->execute("INSERT INTO session (legacy_id, patient_id, date_start, duration_min, modality, motive, "
                    "status, payment_status, currency, created_at, updated_at) VALUES ('number', ?1, "
                    "julianday(?2), 60, 'remote', 'follow_up', 'to_do', 'unpaid', 'EUR', 'x', 'x')",
                    {p.patients[0], y + "-05-07 15:00"}));
  int overlapping = 0;
  int probes = 0;
  for (const std::string& start : starts) {
    // A short probe can fit between two sessions, while one of five hours can reach several.
    for (std::int64_t duration : {15, 300}) {
      // The null first parameter means that no session is left out.
      auto hit = rows_of(*conn, std::string(kReference), {nullptr, start, duration});
      std::optional<std::int64_t> exclude;
      // On every third probe, if it met a session, that session is excluded, as when a session is
      // checked against the others but not itself.
      if (!hit.empty() && (probes % 3 == 0)) exclude = hit[0]["id"].get<std::int64_t>();
      // Another session may still meet the probe once the first is excluded, so the statement is
      // run again instead of assuming the slot is free.
      const auto want = exclude ? rows_of(*conn, std::string(kReference), {*exclude, start, duration}) : hit;
      const auto got = sessions::check_session_overlap(*conn, start, duration, exclude);
      // The check succeeds when the slot is free, so having a value must go with an empty
      // reference answer.
      EXPECT_EQ(got.has_value(), want.empty()) << start << " for " << duration << " min";
      if (!got.has_value()) {
        EXPECT_EQ(got.error().display(), "Validation error: [date_start] sessions.form.validation.overlap");
      }
      overlapping += want.empty() ? 0 : 1;
      ++probes;
    }
  }
  // Both answers occur often enough for the comparison to mean something.
  EXPECT_GT(overlapping, probes / 10);
  // Twelve days of 29 probes plus 250 random starts make 598, and two durations make 1,196 probes.
  // The overlapping ones must therefore number from 120 to 1,076.
  EXPECT_LT(overlapping, probes - probes / 10);
}

}  // namespace
