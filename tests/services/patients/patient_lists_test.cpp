// The three patient lists: their figures (session count, latest date, the
// yearly mutuelle allowance), their orders and their limits.
#include "services/patients/patient_lists.h"

#include <gtest/gtest.h>

#include <date/date.h>

#include "services/patients/patient_register.h"
#include "support/practice_db.h"
#include "util/clock.h"
#include "util/time_format.h"

namespace {

using namespace tolvarin;
using namespace tolvarin::patients;

// The list counts by the year the database reads from the system clock.
int this_year() { return std::stoi(util::format_utc_date(std::chrono::system_clock::now()).substr(0, 4)); }
// The caller supplies the separator: day(2026, "-02-01T10h00") gives "2026-02-01T10h00".
std::string day(int year, const char* rest) { return std::to_string(year) + rest; }

// Gives each test an empty register plus two helpers that fill it. Patients go in through
// create_patient with an already normalized record, so names are stored exactly as a test writes
// them, mixed case included; the ordering tests rely on that. Sessions are added directly through
// the test database.
struct PatientLists : ::testing::Test {
  test::PracticeDb db;
  // Supplies the last digit of created_at, so patients get successive seconds: the second one has
  // 00:00:01. Ten patients per test is the limit, since an eleventh would produce "00:00:010".
  int created = 0;
  // Dates are built relative to the current year because the allowance counts the sessions of that
  // year; fixed dates would stop counting when the year changes.
  const int year = this_year();

  std::int64_t patient(const std::string& first, const std::string& last, std::int64_t allowance = 0) {
    NormalizedPatient p;
    p.first_name = first;
    p.last_name = last;
    p.mutuelle_sessions = allowance;
    auto r = create_patient(*db.connection(), p, "2026-01-01T00:00:0" + std::to_string(created++) + "+00:00");
    EXPECT_TRUE(r.has_value()) << r.error().display();
    // EXPECT does not stop the test, so a failed creation is recorded and yields id 0 instead of
    // reading an empty result.
    return r ? r->id : 0;
  }
  void sessions(std::int64_t patient_id, int n, const std::string& date, std::optional<std::string> billing,
                const std::string& status = "completed") {
    for (int i = 0; i < n; ++i) db.add_session({patient_id, date, billing, status});
  }
};

TEST_F(PatientLists, EmptyRegisterGivesEmptyLists) {
  EXPECT_TRUE(query_patient_list(*db.connection()).value().empty());
  EXPECT_TRUE(query_recent_patients(*db.connection(), 5).value().empty());
  EXPECT_TRUE(query_patients_with_remaining_mutuelle(*db.connection()).value().empty());
}

TEST_F(PatientLists, AllPatientsFiguresAndOrder) {
  const auto zoe = patient("Zoé", "Zoé", 3);
  const auto villiers = patient("Anne", "de Villiers", 10);
  const auto emile = patient("Paul", "Émile");
  // "Aaron" would sort ahead of the other three, so if deleted patients were listed, the first
  // position would show it.
  const auto gone = patient("Old", "Aaron", 5);

  // Zoé: 5 sessions of this year billed (invoiced or paid) use up 3 of 3.
  sessions(zoe, 3, day(year, "-02-01T10h00"), "invoiced");
  sessions(zoe, 2, day(year, "-02-02T10h00"), "paid");
  // De Villiers: what does not count, then one cancelled but invoiced session.
  sessions(villiers, 2, day(year, "-01-10T09h00"), "pending");
  sessions(villiers, 1, day(year, "-01-11T09h00"), std::nullopt);
  sessions(villiers, 1, day(year - 1, "-12-31T18h00"), "invoiced");
  sessions(villiers, 1, day(year, "-01-12T09h00"), "invoiced", "cancelled");
  sessions(villiers, 1, day(year + 1, "-06-01T09h00"), "pending", "to_do");  // planned, next year
  sessions(gone, 1, day(year, "-01-01T09h00"), "invoiced");
  // The helper leaves both columns unset, so they are written by SQL; has_portal_space follows
  // from the stored portal id.
  ASSERT_TRUE(db.connection()->execute("UPDATE patient SET portal_patient_id = 'p-1', phone = '06' WHERE id = ?1",
                                       {villiers}).has_value());
  ASSERT_TRUE(delete_patient(*db.connection(), gone, "2026-02-01T00:00:00+00:00").has_value());

  const auto list = query_patient_list(*db.connection()).value();
  ASSERT_EQ(list.size(), 3u);
  // Byte order of the stored text: capitals, then small letters, then accented letters.
  EXPECT_EQ(list[0].id, zoe);
  // The first bytes decide: Z is 0x5A, d is 0x64, and É starts with 0xC3 in UTF-8. A
  // case-insensitive or French collation would put "de Villiers" first.
  EXPECT_EQ(list[1].id, villiers);
  EXPECT_EQ(list[2].id, emile);

  EXPECT_EQ(list[0].session_count, 5u);
  EXPECT_EQ(list[0].last_session_date, day(year, "-02-02T10h00"));
  EXPECT_EQ(list[0].remaining_mutuelle, 0);  // 3 - 5 floored
  EXPECT_FALSE(list[0].has_portal_space);

  // The count covers sessions of any year, billing or status: 2 pending, 1 unbilled, 1 of last
  // year, 1 cancelled and 1 planned make 6.
  EXPECT_EQ(list[1].session_count, 6u);
  // The latest date may lie in the future; a planned session counts here.
  EXPECT_EQ(list[1].last_session_date, day(year + 1, "-06-01T09h00"));
  // Of the six sessions only the cancelled one is both invoiced and of this year, so 10 - 1 = 9.
  // Billing decides, not status.
  EXPECT_EQ(list[1].remaining_mutuelle, 9);
  EXPECT_TRUE(list[1].has_portal_space);
  EXPECT_EQ(list[1].phone, "06");

  EXPECT_EQ(list[2].session_count, 0u);
  EXPECT_EQ(list[2].last_session_date, std::nullopt);
  EXPECT_EQ(list[2].remaining_mutuelle, 0);

  const json::Json j = json::encode(list[1]);
  // The counts depend on the setup above, and created_at ends in :01 because this patient was the
  // second one created.
  EXPECT_EQ(json::compact(j), R"({"id":)" + std::to_string(villiers) +
                                  R"(,"first_name":"Anne","last_name":"de Villiers","preferred_first_name":null,)"
                                  R"("default_tariff_id":null,"email":null,"phone":"06","created_at":)"
                                  R"("2026-01-01T00:00:01+00:00","session_count":6,"last_session_date":")" +
                                  day(year + 1, "-06-01T09h00") +
                                  R"(","remaining_mutuelle":9,"has_portal_space":true})");
}

TEST_F(PatientLists, AllowanceReadsNullAsZero) {
  const auto p = patient("Ann", "LEE", 4);
  // NormalizedPatient holds a number here, so a NULL allowance has to be written by SQL.
  ASSERT_TRUE(db.connection()->execute("UPDATE patient SET mutuelle_sessions = NULL WHERE id = ?1", {p}).has_value());
  EXPECT_EQ(query_patient_list(*db.connection()).value().at(0).remaining_mutuelle, 0);
  // An allowance of zero leaves nothing to use, so the patient is missing from this list while
  // still shown in the full one.
  EXPECT_TRUE(query_patients_with_remaining_mutuelle(*db.connection()).value().empty());
}

TEST_F(PatientLists, RemainingMutuelle) {
  const auto full = patient("A", "FULL", 10);
  const auto nine = patient("B", "NINE", 10);
  const auto none = patient("C", "NONE", 0);
  const auto fresh = patient("D", "FRESH", 2);
  const auto also = patient("A", "NINE", 1);
  sessions(full, 10, day(year, "-03-01T10h00"), "paid");
  // Of the 17 sessions for this patient only these 9 count: the next four belong to last year and
  // the last four are merely pending. That leaves 10 - 9 = 1.
  sessions(nine, 9, day(year, "-03-01T10h00"), "invoiced");
  sessions(nine, 4, day(year - 1, "-03-01T10h00"), "invoiced");
  sessions(nine, 4, day(year, "-03-01T10h00"), "pending");
  sessions(none, 1, day(year, "-03-01T10h00"), "pending");
  (void)fresh;
  (void)also;

  const auto list = query_patients_with_remaining_mutuelle(*db.connection()).value();
  // Of the five patients, one has used 10 of 10 and one has no allowance; both are left out.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].last_name, "FRESH");
  // A patient without any session is still listed, with zero used, rather than lost for having
  // nothing to count.
  EXPECT_EQ(list[0].invoiced_this_year, 0);
  EXPECT_EQ(list[0].remaining_sessions, 2);
  EXPECT_EQ(list[1].last_name, "NINE");
  // Equal last names are ordered by first name, so A comes before B although B was created first.
  EXPECT_EQ(list[1].first_name, "A");
  EXPECT_EQ(list[2].last_name, "NINE");
  EXPECT_EQ(list[2].first_name, "B");
  EXPECT_EQ(list[2].mutuelle_sessions, 10);
  EXPECT_EQ(list[2].invoiced_this_year, 9);
  EXPECT_EQ(list[2].remaining_sessions, 1);
  EXPECT_EQ(json::compact(list[2].to_json()),
            R"({"id":)" + std::to_string(nine) +
                R"(,"first_name":"B","last_name":"NINE","preferred_first_name":null,"email":null,)"
                R"("mutuelle_sessions":10,"invoiced_this_year":9,"remaining_sessions":1})");
}

// A start the column keeps as a number (an old import) counts when its text
// begins with the year, in both lists, although no start of ours is one.
TEST_F(PatientLists, StartsStoredAsNumbersUseTheAllowance) {
  const auto p = patient("Ann", "LEE", 5);
  const auto other = patient("Bob", "MOSS", 5);
  sessions(other, 1, day(year, "-03-01T10h00"), "paid");
  struct Start {
    std::int64_t number;
    bool counts;
  };
  // With 2026 as the current year, the numbers are 2026, 20261, 2025 and 2027; the first two begin
  // with the year's digits and count, the others do not, so used ends at 2.
  const Start starts[] = {{year, true}, {year * 10 + 1, true}, {year - 1, false}, {year + 1, false}};
  std::int64_t used = 0;
  for (const Start& s : starts) {
    used += s.counts ? 1 : 0;
    // Each session is added with a text start and then overwritten as a number. The update picks
    // the highest session id, so it must follow its insert before any other session is added.
    sessions(p, 1, day(year, "-04-01T10h00"), "invoiced");
    ASSERT_TRUE(db.connection()
                    ->execute("UPDATE session SET date_start = ?1 WHERE id = (SELECT MAX(id) FROM session)", {s.number})
                    .has_value());
  }
  // The latest start, which the list shows, stays a text.
  sessions(p, 1, day(year, "-05-01T10h00"), "pending");
  // Guards the setup: if the column turned the number into text, the test would pass without
  // touching the case it is about.
  ASSERT_EQ(db.connection()->query_value<std::string>("SELECT typeof(date_start) FROM session WHERE patient_id = ?1 "
                                                      "LIMIT 1",
                                                      {p}),
            "integer");

  const auto r = query_patients_with_remaining_mutuelle(*db.connection());
  ASSERT_TRUE(r.has_value()) << r.error().display();
  const auto& remaining = *r;
  ASSERT_EQ(remaining.size(), 2u);
  EXPECT_EQ(remaining[0].last_name, "LEE");
  // Two of the four invoiced numeric starts count, and the pending text start does not.
  EXPECT_EQ(remaining[0].invoiced_this_year, used);
  EXPECT_EQ(remaining[1].invoiced_this_year, 1);
  const auto a = query_patient_list(*db.connection());
  ASSERT_TRUE(a.has_value()) << a.error().display();
  const auto& all = *a;
  ASSERT_EQ(all.size(), 2u);
  // The full list must reach the same figure as the other one: 5 - 2 = 3.
  EXPECT_EQ(all[0].remaining_mutuelle, 5 - used);
  // The patient with an ordinary text start is unaffected by the numeric rows: 5 - 1 = 4.
  EXPECT_EQ(all[1].remaining_mutuelle, 4);
}

TEST_F(PatientLists, RemainingMutuelleCountsByTheUtcYearOfTheClock) {
  // 00:30 on 1 January in a zone one hour ahead of UTC: still the old year.
  using namespace std::chrono;
  // Sets the clock to 23:30 UTC on 31 December 2026 until the end of the test. The dates below are
  // written out in full because the fixture's year comes from the real clock, not from this one.
  util::ScopedClock clock(std::make_shared<util::ManualClock>(date::sys_days(date::year(2026) / 12 / 31) + 23h + 30min));
  const auto p = patient("Ann", "LEE", 2);
  sessions(p, 1, "2026-12-30T10h00", "invoiced");
  sessions(p, 1, "2027-01-01T00h15", "invoiced");
  const auto list = query_patients_with_remaining_mutuelle(*db.connection()).value();
  ASSERT_EQ(list.size(), 1u);
  // Only the session of 30 December 2026 counts. Taking the year from local time in that zone
  // would count the one of 1 January 2027 instead; each reading gives 1, and the UTC year is the
  // one intended here.
  EXPECT_EQ(list[0].invoiced_this_year, 1);
}

TEST_F(PatientLists, RecentPatientsOrderAndLimit) {
  const auto next_month = patient("A", "PLANNED");
  const auto none_b = patient("B", "BROWN");
  const auto none_a = patient("C", "ADAMS");
  const auto tie_z = patient("D", "ZED");
  const auto tie_m = patient("E", "MOORE");
  sessions(next_month, 1, day(year, "-01-01T10h00"), "paid");
  sessions(next_month, 1, day(year + 1, "-01-01T10h00"), "pending", "to_do");
  sessions(tie_z, 1, day(year, "-05-05T10h00"), "pending", "cancelled");
  sessions(tie_m, 1, day(year, "-05-05T10h00"), "pending");

  // No limit means 5, and a given one is brought into the range 1 to 10.
  EXPECT_EQ(bound_recent_limit(std::nullopt), 5);
  EXPECT_EQ(bound_recent_limit(0), 1);
  EXPECT_EQ(bound_recent_limit(7), 7);
  EXPECT_EQ(bound_recent_limit(50), 10);
  // The largest 32-bit unsigned value must be capped while still unsigned or in a wider type;
  // narrowed to a signed 32-bit integer it would become -1 and end up as 1.
  EXPECT_EQ(bound_recent_limit(4294967295u), 10);

  const auto all = query_recent_patients(*db.connection(), 10).value();
  std::vector<std::int64_t> ids;
  for (const auto& r : all) ids.push_back(r.id);
  // The latest session comes first, planned ones included, so the patient with a date next year
  // leads. MOORE precedes ZED because they share a date and the last name decides; patients
  // without sessions close the list, ADAMS before BROWN.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{next_month, tie_m, tie_z, none_a, none_b}));
  EXPECT_EQ(all[0].last_session_date, day(year + 1, "-01-01T10h00"));
  EXPECT_EQ(all[4].last_session_date, std::nullopt);
  EXPECT_EQ(json::compact(all[4].to_json()),
            R"({"id":)" + std::to_string(none_b) + R"(,"first_name":"B","last_name":"BROWN","last_session_date":null})");

  EXPECT_EQ(query_recent_patients(*db.connection(), 1).value().size(), 1u);
  EXPECT_EQ(query_recent_patients(*db.connection(), 3).value().size(), 3u);
}

// The two long lists are answered as text written straight from their rows:
// whatever the rows hold, that text is the records' own (or the call fails
// with the records' error). Each case changes one patient of a small
// register, so that rows written straight and rows read as records meet in
// one answer.
TEST_F(PatientLists, AnswersWrittenFromTheRowsAreTheRecordsText) {
  struct Case {
    const char* name;
    const char* change;  // SQL on the patient ?1 and its sessions
  };
  const Case cases[] = {
      {"nothing unusual", ""},
      {"texts to escape",
       "UPDATE patient SET first_name = 'A \"B\" \\ C', email = 'a' || char(9) || 'b', phone = char(10) "
       "WHERE id = ?1"},
      {"text beyond ASCII", "UPDATE patient SET last_name = 'Ōtsuka 𝄞', preferred_first_name = 'Zoé' WHERE id = ?1"},
      {"text that is not UTF-8", "UPDATE patient SET last_name = CAST(x'4ac3' AS TEXT) WHERE id = ?1"},
      {"a name stored as a number", "UPDATE patient SET first_name = 42 WHERE id = ?1"},
      {"a blob among the optional texts", "UPDATE patient SET phone = x'00' WHERE id = ?1"},
      {"a latest start stored as a number", "UPDATE session SET date_start = 20261 WHERE patient_id = ?1"},
      {"a latest start stored as a blob", "UPDATE session SET date_start = x'32303236' WHERE patient_id = ?1"},
      {"allowances at the integer bounds",
       "UPDATE patient SET mutuelle_sessions = CASE WHEN id = ?1 THEN 9223372036854775807 ELSE "
       "-9223372036854775807 - 1 END"},
      {"an allowance stored as a decimal", "UPDATE patient SET mutuelle_sessions = 2.5 WHERE id = ?1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A new database for each case, because the changes would otherwise pile up and one failing
    // row would spoil the cases after it.
    test::PracticeDb fresh;
    auto conn = fresh.connection();
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 4; ++i) {
      NormalizedPatient p;
      p.first_name = "Élodie";
      p.last_name = "ROUX " + std::to_string(i);
      p.mutuelle_sessions = 3;
      // Only odd patients get an email, so the answer holds both null and text in the same column.
      if (i % 2) p.email = "e" + std::to_string(i) + "@example.fr";
      auto made = create_patient(*conn, p, "2026-01-01T00:00:0" + std::to_string(i) + "+00:00");
      ASSERT_TRUE(made.has_value()) << made.error().display();
      ids.push_back(made->id);
      // Every patient has one invoiced session and the first also a paid one, so with an allowance
      // of 3 the starting remainders are 1, 2, 2 and 2, and all four appear in both lists.
      fresh.add_session({made->id, day(year, "-02-01T10h00"), "invoiced"});
      fresh.add_session({made->id, day(year, "-03-01T10h00"), i == 0 ? "paid" : "pending"});
    }
    if (*k.change) {
      // The second of the four is changed, so ordinary rows stand on both sides of it in cases
      // that leave the names alone. The integer-bounds case has no WHERE and alters all four.
      ASSERT_TRUE(conn->execute(k.change, {ids[1]}).has_value());
    }

    // Generic because the two lists have different record types. An ASSERT inside leaves only this
    // lambda, so the second comparison still runs after a failure in the first.
    auto compare = [](const auto& records, const auto& written) {
      // Both ways must agree on whether the call succeeds before either value is read; a row that
      // one accepts and the other refuses is already a mismatch.
      ASSERT_EQ(records.has_value(), written.has_value())
          << (records ? "" : records.error().display()) << (written ? "" : written.error().display());
      if (!records) {
        EXPECT_EQ(written.error().display(), records.error().display());
        return;
      }
      EXPECT_EQ(written->count, static_cast<std::int64_t>(records->size()));
      // Compared as compact text, so key order, escapes and number formatting must match as well
      // as the values.
      EXPECT_EQ(json::compact(json::encode(written->answer)), json::compact(json::encode(*records)));
    };
    compare(query_patient_list(*conn), write_patient_list(*conn));
    compare(query_patients_with_remaining_mutuelle(*conn), write_patients_with_remaining_mutuelle(*conn));
  }
}

TEST_F(PatientLists, ListSqlTakesAnExtraCondition) {
  patient("Ann", "LEE");
  const auto bob = patient("Bob", "KANE");
  auto conn = db.connection();
  auto st = conn->prepare(patient_list_sql("p.first_name = ?1")).value();
  // The extra condition brings its own placeholder, and its value is bound here. The row reader
  // goes with the columns this SQL selects, so the two have to change together.
  const auto rows = st.query_all({"Bob"}, read_patient_list_item).value();
  ASSERT_EQ(rows.size(), 1u);
  // KANE sorts before LEE, so Bob is also first in the unfiltered list, and his record must be the
  // same with and without the condition.
  EXPECT_EQ(rows[0], query_patient_list(*db.connection()).value().at(0));
  EXPECT_EQ(rows[0].id, bob);
}

}  // namespace
