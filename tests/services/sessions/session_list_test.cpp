// The session list on a small seeded practice: every filter, the name search,
// both sort keys with their tie-break, the page bounds and the item's form.
#include "services/sessions/session_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "session_fixture.h"

namespace {

using namespace tolvarin;
using sessions::SessionListQuery;

// Seeds one tariff and seven patients, then lets each test insert its own sessions with add() and
// read them back with list() or ids(). Rows go in by plain SQL and skip the checks of create(), so
// a test can store past dates, null statuses and other states as it needs them.
struct SessionList : test::SessionFixture {
  std::int64_t elodie = 0, eloise = 0, lou = 0, emile = 0, gone = 0, underscore = 0, plain = 0;
  std::int64_t tariff_id = 0;

  // An aggregate filled from the front: a test names the patient and date, adds further fields in
  // this order, and the rest keep their defaults. A row left at its defaults is completed, unpaid,
  // pending for billing and has a null email status.
  struct Row {
    std::int64_t patient;
    std::string date;
    std::string modality = "in_person";
    std::string status = "completed";
    std::optional<std::string> payment_status = "unpaid";
    std::optional<std::string> billing_status = "pending";
    std::optional<std::string> email_status = std::nullopt;
  };
  // Returns the new row's id. Within a test later rows get higher ids, which the tie-break
  // expectations rely on.
  std::int64_t add(const Row& r) {
    return sql(
        "INSERT INTO session (legacy_id, patient_id, date_start, duration_min, modality, motive, status, "
        "payment_status, billing_status, email_status, tariff_id, currency, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, 50, ?4, 'follow_up', ?5, ?6, ?7, ?8, ?9, 'EUR', ?10, ?10)",
        {"s-" + std::to_string(++legacy), r.patient, r.date, r.modality, r.status, r.payment_status, r.billing_status,
         r.email_status, tariff_id, test::kNowText});
  }

  void SetUp() override {
    // The tariff comes first because add() writes tariff_id into the sessions it inserts.
    tariff_id = tariff();
    elodie = patient("Elodie", "ROUX", 2);
    eloise = patient("Éloïse", "ROUX", 0);
    lou = patient("Louise", "DURAND", 1, "Lou");
    emile = patient("Paul", "ÉMILE");
    gone = patient("Anne", "ZOLA");
    // The underscore is a single-character wildcard in SQL LIKE, so an unescaped search for "a_b"
    // would also match AXB. These two patients tell the cases apart.
    underscore = patient("Max", "A_B");
    plain = patient("Max", "AXB");
    // Only deleted_at is set. The patient row stays, so its sessions can still be joined to a
    // name.
    sql("UPDATE patient SET deleted_at = ?1 WHERE id = ?2", {test::kNowText, gone});
  }

  sessions::SessionListResponse list(const SessionListQuery& q) {
    auto r = sessions::list_sessions(*db.connection(), q);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r.value_or(sessions::SessionListResponse{});
  }
  std::vector<std::int64_t> ids(const SessionListQuery& q) {
    std::vector<std::int64_t> out;
    for (const auto& i : list(q).items) out.push_back(i.session_id);
    return out;
  }
  // Starts from a default query and lets the callback change the fields a test cares about, so the
  // others keep the service's defaults.
  static SessionListQuery query(std::function<void(SessionListQuery&)> set) {
    SessionListQuery q;
    set(q);
    return q;
  }
};

using Ids = std::vector<std::int64_t>;

TEST_F(SessionList, DefaultsNewestFirstWithTheIdAsTieBreak) {
  const auto a = add({elodie, "2026-03-01T10h00"});
  const auto b = add({lou, "2026-03-02T10h00"});
  const auto c = add({emile, "2026-03-02T10h00"});
  const auto d = add({gone, "2026-02-01T10h00"});  // a deleted patient's session is listed
  const auto r = list({});
  EXPECT_EQ(r.page, 1u);
  EXPECT_EQ(r.page_size, 50u);
  EXPECT_EQ(r.total, 4u);
  // b and c start at the same time, and the lower id comes first even though dates run newest
  // first.
  EXPECT_EQ(ids({}), (Ids{b, c, a, d}));
  // Ascending order reverses the dates but not the tie-break: b still precedes c.
  EXPECT_EQ(ids(query([](auto& q) { q.sort_order = "asc"; })), (Ids{d, a, b, c}));
  // The order is matched exactly. "ASC" is not "asc", so it falls back to newest first instead of
  // failing.
  for (const char* order : {"ASC", "Desc", ""}) {
    EXPECT_EQ(ids(query([&](auto& q) { q.sort_order = order; })), (Ids{b, c, a, d})) << order;
  }
  // The sort key is matched exactly as well, so "Patient" leaves the list in date order.
  EXPECT_EQ(ids(query([](auto& q) { q.sort_by = "Patient"; })), (Ids{b, c, a, d}));
}

TEST_F(SessionList, PagesAreBoundedAndCountedWhole) {
  Ids all;
  for (int i = 0; i < 7; ++i) all.push_back(add({elodie, "2026-03-0" + std::to_string(i + 1) + "T10h00"}));
  struct Case {
    std::optional<std::uint32_t> page, page_size;
    std::uint32_t want_page, want_size;
    std::size_t items;
  };
  // Columns are the page and size asked for, the page and size answered, then the item count. Page
  // 0 becomes 1, size 0 becomes 1 and size 500 becomes 100. With seven rows and size 3, page 3
  // holds the one row left after six, and page 4 is empty but keeps its number and the total.
  const Case cases[] = {
      {0, 3, 1, 3, 3},     {3, 3, 3, 3, 1},
      {4, 3, 4, 3, 0},     {std::nullopt, 0, 1, 1, 1},
      {1, 500, 1, 100, 7}, {std::nullopt, std::nullopt, 1, 50, 7},
  };
  for (const Case& c : cases) {
    const auto r = list(query([&](auto& q) {
      q.page = c.page;
      q.page_size = c.page_size;
    }));
    EXPECT_EQ(r.page, c.want_page);
    EXPECT_EQ(r.page_size, c.want_size);
    EXPECT_EQ(r.items.size(), c.items);
    EXPECT_EQ(r.total, 7u);
  }
  // Newest first the rows run from all[6] to all[0]. Page 1 takes 6, 5 and 4, so page 2 takes 3, 2
  // and 1.
  EXPECT_EQ(ids(query([](auto& q) {
              q.page = 2;
              q.page_size = 3;
            })),
            (Ids{all[3], all[2], all[1]}));
}

// Deep pages in start order pass thousands of sessions: they hold exactly
// the rows of the whole order, filtered or not, with sessions whose patient
// row is gone among them or not.
TEST_F(SessionList, DeepPagesHoldTheRowsOfTheWholeOrder) {
  struct Listed {
    std::string start;
    std::int64_t id;
    bool completed;
  };
  std::vector<Listed> listed;
  auto conn = db.connection();
  ASSERT_TRUE(conn->exec("BEGIN"));
  for (int i = 0; i < 6000; ++i) {
    char date[32];
    // For i = 13 this gives month 2, day 2, hour 14 and minute 15, so "2026-02-02T14h15". Days
    // stop at 28 to be valid in February. The pattern repeats after 336 values of i, so each start
    // is shared by 17 or 18 of the 6000 sessions and the id tie-break decides inside many pages.
    std::snprintf(date, sizeof date, "2026-%02d-%02dT%02dh%02d", 1 + i % 12, 1 + (i / 12) % 28, 8 + i % 7,
                  (i % 3) * 15);  // many starts shared by several sessions
    // One in five is cancelled, which leaves 4800 completed sessions for the filtered pass.
    const bool completed = i % 5 != 0;
    listed.push_back(
        {date, add({i % 2 ? elodie : lou, date, "in_person", completed ? "completed" : "cancelled"}), completed});
  }
  ASSERT_TRUE(conn->exec("COMMIT"));
  // Rebuilds the expected order outside the database: start descending, then id ascending.
  // Comparing the starts as text gives time order because their fields have fixed widths and run
  // from year to minute.
  std::sort(listed.begin(), listed.end(),
            [](const Listed& a, const Listed& b) { return a.start != b.start ? a.start > b.start : a.id < b.id; });

  // Compares pages with slices of the expected order. It reads listed by reference and runs twice,
  // before and after the orphan rows are added.
  auto check_pages = [&] {
    for (const bool filtered : {false, true}) {
      Ids order;
      for (const Listed& l : listed) {
        if (!filtered || l.completed) order.push_back(l.id);
      }
      // Of 50 rows each, the whole order fills 120 pages and the filtered one 96, so the last page
      // of both is covered. Page 60 ends exactly at the middle of the 6000 rows, and page 120 lies
      // past the end once filtered.
      for (const std::uint32_t page : {1u, 41u, 60u, 96u, 120u}) {
        const auto q = query([&](auto& q) {
          q.page = page;
          q.page_size = 50;
          if (filtered) q.status = "completed";
        });
        // Both ends are clamped to the size of the order. Filtered page 120 would start at 5950,
        // beyond 4800 rows, so both ends become 4800 and the expected page is empty rather than an
        // iterator range past the end.
        const std::size_t from = std::min<std::size_t>(order.size(), (page - 1) * 50u);
        const std::size_t to = std::min<std::size_t>(order.size(), from + 50);
        const auto r = list(q);
        EXPECT_EQ(r.total, order.size()) << "page " << page << (filtered ? " filtered" : "");
        Ids got;
        for (const auto& i : r.items) got.push_back(i.session_id);
        EXPECT_EQ(got, Ids(order.begin() + static_cast<std::ptrdiff_t>(from),
                           order.begin() + static_cast<std::ptrdiff_t>(to)))
            << "page " << page << (filtered ? " filtered" : "");
      }
    }
  };
  check_pages();

  // Sessions whose patient row is gone, all through the order: never listed.
  ASSERT_TRUE(conn->exec("PRAGMA foreign_keys = OFF"));
  // Steps of 97 spread the orphans from index 0 to 5723 of the sorted list, each on the same start
  // as a listed session.
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(
        conn->execute("INSERT INTO session (legacy_id, patient_id, date_start, duration_min, modality, motive, "
                      "status, payment_status, currency) VALUES (?1, 9999, ?2, 50, 'remote', 'follow_up', "
                      "'completed', 'unpaid', 'EUR')",
                      {"orphan-" + std::to_string(i), listed[static_cast<std::size_t>(i) * 97].start}));
  }
  ASSERT_TRUE(conn->exec("PRAGMA foreign_keys = ON"));
  // listed is unchanged, so the same pages and the same totals are expected. An orphan that was
  // counted or that shifted a page would show up here.
  check_pages();
}

TEST_F(SessionList, SortByPatientNameFoldsAsciiOnly) {
  // The dates follow neither name order: sorting by date alone would place the two ROUX sessions
  // the other way round in both directions.
  const auto e = add({emile, "2026-03-01T10h00"});
  const auto r1 = add({elodie, "2026-03-02T10h00"});
  const auto r2 = add({eloise, "2026-03-03T10h00"});
  const auto d = add({lou, "2026-03-04T10h00"});
  const auto u = add({underscore, "2026-03-05T10h00"});
  // LOWER folds ASCII letters only: "ÉMILE" stays after every ASCII name.
  EXPECT_EQ(ids(query([](auto& q) {
              q.sort_by = "patient";
              q.sort_order = "asc";
            })),
            (Ids{u, d, r1, r2, e}));
  // Descending: last names Z to A, first names Z to A within one last name
  // ("éloïse" > "elodie" byte for byte).
  EXPECT_EQ(ids(query([](auto& q) { q.sort_by = "patient"; })), (Ids{e, r2, r1, d, u}));
}

TEST_F(SessionList, ValueFilters) {
  const auto remote = add({elodie, "2026-03-01T10h00", "remote"});
  const auto cancelled = add({elodie, "2026-03-02T10h00", "in_person", "cancelled"});
  const auto paid = add({elodie, "2026-03-03T10h00", "in_person", "completed", "paid", "invoiced", "sent"});
  // The null billing status and the failed email make this row the one that shows how the pending
  // and not_sent filters treat values other than their own.
  const auto no_billing = add({elodie, "2026-03-04T10h00", "in_person", "completed", "unpaid", std::nullopt, "failed"});
  const auto pending = add({elodie, "2026-03-05T10h00", "in_person", "completed", "unpaid", "pending", "pending"});
  struct Case {
    const char* name;
    std::function<void(SessionListQuery&)> set;
    Ids want;
  };
  // Expected ids are listed newest first. Surrounding spaces are trimmed from a filter, but its
  // case is kept, so "Cancelled" matches nothing instead of being ignored. The billing filter
  // pending also takes null, and not_sent takes null, failed and pending, that is, whatever is not
  // sent.
  const Case cases[] = {
      {"modality", [](auto& q) { q.modality = " remote "; }, {remote}},
      {"status", [](auto& q) { q.status = "cancelled"; }, {cancelled}},
      {"status outside its set", [](auto& q) { q.status = "Cancelled"; }, {}},
      {"unpaid", [](auto& q) { q.payment_status = "unpaid"; }, {pending, no_billing, cancelled, remote}},
      {"paid", [](auto& q) { q.payment_status = "paid"; }, {paid}},
      {"pending takes NULL", [](auto& q) { q.billing_status = "pending"; }, {pending, no_billing, cancelled, remote}},
      {"invoiced", [](auto& q) { q.billing_status = "invoiced"; }, {paid}},
      {"not sent", [](auto& q) { q.email_status = "not_sent"; }, {pending, no_billing, cancelled, remote}},
      {"sent", [](auto& q) { q.email_status = "sent"; }, {paid}},
      {"blank filters add nothing",
       [](auto& q) {
         q.modality = " ";
         q.status = "";
       },
       {pending, no_billing, paid, cancelled, remote}},
      {"combined",
       [](auto& q) {
         // Filters narrow each other: unpaid leaves four rows, completed drops the cancelled one,
         // and the pending email status leaves one, since neither null nor failed counts as
         // pending here.
         q.payment_status = "unpaid";
         q.status = "completed";
         q.email_status = "pending";
       },
       {pending}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto q = query(c.set);
    EXPECT_EQ(ids(q), c.want);
    // The results fit on one page, so the total has to equal the number of ids.
    EXPECT_EQ(list(q).total, c.want.size());
  }
}

// Rows of older versions may hold no payment status: the "unpaid" filter
// counts them and every page shows them as unpaid.
TEST_F(SessionList, ANullPaymentStatusIsListedAsUnpaid) {
  const auto set = add({elodie, "2026-03-01T10h00"});
  // An explicit nullopt stores NULL, whereas leaving the field out would store "unpaid".
  const auto none = add({elodie, "2026-03-02T10h00", "in_person", "completed", std::nullopt});
  const auto paid = add({elodie, "2026-03-03T10h00", "in_person", "completed", "paid"});
  const auto unpaid = list(query([](auto& q) { q.payment_status = "unpaid"; }));
  EXPECT_EQ(unpaid.total, 2u);
  EXPECT_EQ(ids(query([](auto& q) { q.payment_status = "unpaid"; })), (Ids{none, set}));
  EXPECT_EQ(ids(query([](auto& q) { q.payment_status = "paid"; })), (Ids{paid}));
  auto all = sessions::list_sessions(*db.connection(), {});
  ASSERT_TRUE(all.has_value()) << all.error().display();
  ASSERT_EQ(all->items.size(), 3u);
  // Newest first, the row without a status is the middle one of three. Its stored value is still
  // NULL; the "unpaid" checked next is supplied on reading.
  EXPECT_EQ(all->items[1].session_id, none);
  EXPECT_EQ(all->items[1].payment_status, "unpaid");
}

TEST_F(SessionList, MutuelleFilters) {
  util::ScopedClock in_2026(std::make_shared<util::ManualClock>(test::fixed_now()));
  // Elodie is allowed 2 a year and has used them this year; Lou 1, used last year.
  const auto e1 = add({elodie, "2026-02-01T10h00", "in_person", "completed", "paid", "invoiced"});
  add({elodie, "2026-02-02T10h00", "in_person", "completed", "paid", "paid"});
  const auto l1 = add({lou, "2025-12-20T10h00", "in_person", "completed", "paid", "invoiced"});
  // This one is still pending and does not use up Lou's single session. The December one was
  // invoiced but belongs to 2025, so Lou has one left and both of these sessions are listed.
  const auto l2 = add({lou, "2026-01-20T10h00"});
  const auto x = add({eloise, "2026-01-21T10h00"});
  // Eloise has an allowance of 0, which counts as having no mutuelle.
  EXPECT_EQ(ids(query([](auto& q) { q.has_mutuelle = "no"; })), (Ids{x}));
  EXPECT_EQ(list(query([](auto& q) { q.has_mutuelle = "yes"; })).total, 4u);
  // Only the exact words "yes" and "no" filter. Other texts are ignored and the five sessions come
  // back.
  for (const char* ignored : {"YES", " yes", ""}) {
    EXPECT_EQ(list(query([&](auto& q) { q.has_mutuelle = ignored; })).total, 5u) << ignored;
  }
  EXPECT_EQ(ids(query([](auto& q) { q.has_remaining_mutuelle_slots = true; })), (Ids{l2, l1}));
  // False adds no condition; it does not select the patients who have used up their allowance.
  EXPECT_EQ(list(query([](auto& q) { q.has_remaining_mutuelle_slots = false; })).total, 5u);
  (void)e1;
}

TEST_F(SessionList, NameSearch) {
  const auto r1 = add({elodie, "2026-03-01T10h00"});
  const auto r2 = add({eloise, "2026-03-02T10h00"});
  const auto d = add({lou, "2026-03-03T10h00"});
  const auto u = add({underscore, "2026-03-04T10h00"});
  const auto p = add({plain, "2026-03-05T10h00"});
  struct Case {
    std::string search;
    Ids want;
  };
  // Case and accents are folded, so "Élo" finds both Elodie and Éloïse. "roux elo" matches the
  // last name followed by the start of the first name, while "Lou dur" finds nobody although Lou
  // is DURAND's preferred name. The characters _ and % stand for themselves. A search made only of
  // combining accents folds away to nothing and filters no more than a blank one.
  const Case cases[] = {
      {"Élo", {r2, r1}}, {"roux elo", {r2, r1}}, {"ELODIE", {r1}}, {"  ", {p, u, d, r2, r1}},
      {"lou", {d}},  // the first name, not the preferred one, which is its start too
      {"Lou dur", {}},   {"a_b", {u}},           {"a%", {}},       {"\u0301\u0300", {p, u, d, r2, r1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids(query([&](auto& q) { q.search = c.search; })), c.want) << c.search;
  }
  // A patient row without a first name (imported so), with or without
  // sessions, does not fail the search of everyone else.
  const auto nameless = patient("x", "NOM");
  // patient() takes the first name as a plain string, so the null is set afterwards.
  sql("UPDATE patient SET first_name = NULL WHERE id = ?1", {nameless});
  // At this point the nameless patient has no session. The search is repeated after one is added,
  // because the row then also takes part in the listing.
  EXPECT_EQ(ids(query([](auto& q) { q.search = "elo"; })), (Ids{r2, r1}));
  add({nameless, "2026-03-06T10h00"});
  EXPECT_EQ(ids(query([](auto& q) { q.search = "elo"; })), (Ids{r2, r1}));
}

TEST_F(SessionList, DateBoundsCompareAsTimeOnTheLastEvening) {
  const auto before = add({elodie, "2026-02-28T23h59"});
  const auto first = add({elodie, "2026-03-01T00h00"});
  const auto evening = add({elodie, "2026-03-31T22h30"});
  const auto late = add({elodie, "2026-03-31T23h15"});
  const auto last = add({elodie, "2026-03-31T23h59"});
  const auto after = add({elodie, "2026-04-01T00h00"});
  // The interface's bounds for March 2026.
  const auto march = query([](auto& q) {
    q.date_from = "2026-03-01T00:00:00.000Z";
    q.date_to = "2026-03-31T23:59:59.999Z";
  });
  EXPECT_EQ(ids(march), (Ids{last, late, evening, first}));
  EXPECT_EQ(list(march).total, 4u);
  struct Case {
    const char* from;
    const char* to;
    Ids want;
  };
  // Bounds are inclusive to the minute: an upper bound of 23:15:59 keeps 23h15, and a lower one of
  // 23:15:00.001 drops it. A bare date covers its whole day on either side. The hour is taken as
  // written and the suffix shifts nothing, so 22:30 with +02:00 still means the session at 22h30.
  const Case cases[] = {
      {"2026-03-31T23:15:00Z", nullptr, {after, last, late}},
      {"2026-03-31T23:15:00.001Z", nullptr, {after, last}},  // past 23h15: the next minute
      {nullptr, "2026-03-31T23:15:59Z", {late, evening, first, before}},
      {"2026-03-31", "2026-03-31", {last, late, evening}},
      {"2026-03-31T22h30", "2026-03-31T23:15", {late, evening}},
      {"2026-03-31T22:30:00+02:00", "2026-03-31T22:30:00+02:00", {evening}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from ? c.from : "-") + " .. " + (c.to ? c.to : "-"));
    // A null pointer leaves that bound unset, so the list stays open on that side.
    EXPECT_EQ(ids(query([&](auto& q) {
                if (c.from) q.date_from = c.from;
                if (c.to) q.date_to = c.to;
              })),
              c.want);
  }
}

TEST_F(SessionList, PatientFilterDisplayNameAndItemForm) {
  const auto s = add({lou, "2026-03-01T10h00", "remote", "completed", "paid", "invoiced", "sent"});
  add({elodie, "2026-03-02T10h00"});
  // add() leaves these columns empty, so they are filled here to have values in the item's text.
  // invoice_file_path stays null to show that the key is still written.
  sql("UPDATE session SET invoice_number = 'F-1', payment_method = 'Chèque', tariff_amount = 60, "
      "tariff_amount_minor = 6000, billed_amount_minor = 6000, email_sent_at = ?1 WHERE id = ?2",
      {test::kNowText, s});
  const auto r = list(query([&](auto& q) { q.patient_id = lou; }));
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.total, 1u);
  EXPECT_EQ(r.items[0].patient_display_name, "Lou DURAND");
  // Comparing the compact text fixes the order of the keys and the form of the numbers too: the
  // amount 60 appears as 60.0. Both the display name and patient_first_name carry the preferred
  // "Lou", not the stored first name "Louise".
  EXPECT_EQ(json::compact(r.to_json()),
            R"({"items":[{"session_id":)" + std::to_string(s) + R"(,"patient_id":)" + std::to_string(lou) +
                R"(,"patient_display_name":"Lou DURAND","patient_first_name":"Lou","patient_last_name":"DURAND",)"
                R"("date_start":"2026-03-01T10h00","duration_min":50,"motive":"follow_up","modality":"remote",)"
                R"("status":"completed","payment_status":"paid","billing_status":"invoiced","email_status":"sent",)"
                R"("email_sent_at":"2026-06-15T10:00:00+00:00","invoice_number":"F-1","invoice_file_path":null,)"
                R"("tariff_id":)" +
                std::to_string(tariff_id) +
                R"(,"tariff_label":"Séance","tariff_amount":60.0,)"
                R"("tariff_amount_minor":6000,"billed_amount_minor":6000,"currency":"EUR","payment_method":"Chèque"}],)"
                R"("total":1,"page":1,"page_size":50})");
  // An unknown patient gives an empty list, not an error, just like a known patient without
  // sessions on the next line.
  EXPECT_EQ(list(query([](auto& q) { q.patient_id = 424242; })).total, 0u);
  EXPECT_EQ(list(query([&](auto& q) { q.patient_id = emile; })).items.size(), 0u);

  // A session whose patient row is gone is neither listed nor counted.
  auto conn = db.connection();
  ASSERT_TRUE(conn->exec("PRAGMA foreign_keys = OFF"));
  ASSERT_TRUE(
      conn->execute("INSERT INTO session (legacy_id, patient_id, date_start, duration_min, modality, motive, "
                    "status, payment_status, currency) VALUES ('orphan', 9999, '2026-03-03T10h00', 50, "
                    "'remote', 'follow_up', 'completed', 'unpaid', 'EUR')"));
  ASSERT_TRUE(conn->exec("PRAGMA foreign_keys = ON"));
  // Three session rows exist now, but the orphan is left out of the total.
  EXPECT_EQ(list({}).total, 2u);
}

// The command answers with the page's rows written straight to its text:
// whatever the rows hold, that text is the records' own (or the call fails
// with the records' error). Each case changes the second of three sessions
// (?1), its patient (?2) or its tariff (?3), so that rows written straight
// and rows read as records meet in one answer, on pages read from either
// end and in both orders.
TEST_F(SessionList, AnswersWrittenFromTheRowsAreTheRecordsText) {
  struct Case {
    const char* name;
    const char* change;
  };
  // Each change is a batch of SQL with marks for ids, not a prepared statement with parameters.
  // Some cases make the listing fail, others only change its text; the loop does not say which,
  // since it only requires both calls to agree.
  const Case cases[] = {
      {"nothing unusual", ""},
      {"texts to escape",
       "UPDATE session SET invoice_number = 'F \"1\" \\ 2', invoice_file_path = 'a' || char(9) || 'b', "
       "payment_method = char(10) WHERE id = ?1"},
      {"a name to escape", "UPDATE patient SET last_name = 'O\"Neil' || char(1) WHERE id = ?2"},
      {"text beyond ASCII",
       "UPDATE patient SET first_name = 'Zoé', preferred_first_name = 'Ōtsuka 𝄞' WHERE id = ?2; "
       "UPDATE tariff SET label = 'Séance ✓' WHERE id = ?3"},
      {"text that is not UTF-8", "UPDATE session SET invoice_number = CAST(x'4ac3' AS TEXT) WHERE id = ?1"},
      {"a name that is not UTF-8", "UPDATE patient SET last_name = CAST(x'c328' AS TEXT) WHERE id = ?2"},
      {"every optional column null",
       "UPDATE session SET payment_status = NULL, billing_status = NULL, email_status = NULL, email_sent_at = NULL, "
       "invoice_number = NULL, invoice_file_path = NULL, tariff_id = NULL, tariff_amount = NULL, "
       "tariff_amount_minor = NULL, billed_amount_minor = NULL, payment_method = NULL WHERE id = ?1"},
      {"the tariff row gone", "PRAGMA foreign_keys = OFF; DELETE FROM tariff WHERE id = ?3"},
      {"amounts as decimals", "UPDATE session SET tariff_amount = 62.5 WHERE id = ?1"},
      {"an amount too large for an integer", "UPDATE session SET tariff_amount = 1e300 WHERE id = ?1"},
      {"an amount stored as text", "UPDATE session SET tariff_amount = 'x' WHERE id = ?1"},
      {"integers at their bounds",
       "UPDATE session SET tariff_amount_minor = 9223372036854775807, billed_amount_minor = -9223372036854775807 - 1 "
       "WHERE id = ?1"},
      {"an integer stored as a decimal", "UPDATE session SET billed_amount_minor = 2.5 WHERE id = ?1"},
      {"an integer stored as text", "UPDATE session SET duration_min = '50' WHERE id = ?1"},
      {"a text stored as a number", "UPDATE session SET invoice_number = 42 WHERE id = ?1"},
      {"a blob among the optional texts", "UPDATE session SET email_sent_at = x'00' WHERE id = ?1"},
      {"a required text null", "UPDATE session SET motive = NULL WHERE id = ?1"},
      {"a payment status stored as a number",
       "PRAGMA ignore_check_constraints = ON; UPDATE session SET payment_status = 1 WHERE id = ?1; "
       "PRAGMA ignore_check_constraints = OFF"},
  };
  // With three sessions, size 2 gives a full first page and one row on the second, so no query
  // here runs past the end and an answer without items would be a failure.
  const SessionListQuery queries[] = {
      {},
      query([](auto& q) { q.page_size = 2; }),
      query([](auto& q) {
        q.page_size = 2;
        q.page = 2;
      }),
      query([](auto& q) {
        q.sort_by = "patient";
        q.sort_order = "asc";
      }),
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A new tariff for each case, since a case may relabel or delete the one it is given.
    const std::int64_t tariff_of_case = tariff();
    std::vector<std::int64_t> made;
    for (int i = 0; i < 3; ++i) {
      // Only the middle session belongs to Lou, so a change to that patient leaves the rows before
      // and after it as they were.
      made.push_back(add({i == 1 ? lou : elodie, "2026-03-0" + std::to_string(i + 1) + "T10h00", "in_person",
                          "completed", i == 0 ? "paid" : "unpaid", "invoiced", "sent"}));
      sql("UPDATE session SET tariff_id = ?1, tariff_amount = 60, tariff_amount_minor = 6000, "
          "billed_amount_minor = 6000, invoice_number = 'F-' || id, payment_method = 'Chèque', email_sent_at = ?2 "
          "WHERE id = ?3",
          {tariff_of_case, test::kNowText, made.back()});
    }
    if (*k.change) {
      std::string batch = k.change;
      // The marks stand for the second session, its patient and the tariff of this case.
      const std::pair<const char*, std::int64_t> ids[] = {{"?1", made[1]}, {"?2", lou}, {"?3", tariff_of_case}};
      for (const auto& [mark, id] : ids) {
        // Replaces the mark until none is left. The inserted id consists of digits and cannot
        // contain a mark, so the search comes to an end. The 2 is the length of a mark.
        for (auto at = batch.find(mark); at != std::string::npos; at = batch.find(mark)) {
          batch.replace(at, 2, std::to_string(id));
        }
      }
      auto conn = db.connection();
      ASSERT_TRUE(conn->exec(batch).has_value()) << batch;
      // The case that deletes the tariff switches the checks off and does not switch them back, so
      // they are restored here before the connection is used again.
      ASSERT_TRUE(conn->exec("PRAGMA foreign_keys = ON").has_value());
    }
    for (const SessionListQuery& q : queries) {
      auto records = sessions::list_sessions(*db.connection(), q);
      auto written = sessions::write_session_list(*db.connection(), q);
      // Both calls must succeed or fail together. The message prints whichever error there is.
      ASSERT_EQ(records.has_value(), written.has_value())
          << (records ? "" : records.error().display()) << (written ? "" : written.error().display());
      // A shared failure is a valid outcome as long as the error text is the same. There are then
      // no items to compare, so the next query follows.
      if (!records) {
        EXPECT_EQ(written.error().display(), records.error().display());
        continue;
      }
      EXPECT_FALSE(records->items.empty());
      EXPECT_EQ(json::compact(json::encode(*written)), json::compact(records->to_json()));
    }
    // Each case on its own rows, and its patient as it was.
    sql("DELETE FROM session");
    // Puts back the three name columns that the cases above change on Lou's row. Without it a
    // broken name from one case would leak into the next.
    sql("UPDATE patient SET first_name = 'Louise', last_name = 'DURAND', preferred_first_name = 'Lou' WHERE id = ?1",
        {lou});
  }
}

// Checks the builder's texts without a database. Conditions add up, joined by AND in the order
// given, while the ordering holds a single choice.
TEST(SessionQueryBuilder, WhereAndOrderTexts) {
  sessions::SessionQueryBuilder b;
  EXPECT_EQ(b.where_text(), "");
  EXPECT_EQ(b.order_text().value(), "");
  b.where("s.a = ?", {std::int64_t{1}}).where("s.b = ?", {std::string("x")});
  EXPECT_EQ(b.where_text(), "WHERE s.a = ? AND s.b = ?");
  // The patient name key expands to two sort terms, last name then first name, and the direction
  // is repeated on both.
  b.order_by(sessions::kPatientNameKey, "DESC");
  EXPECT_EQ(b.order_text().value(), "ORDER BY LOWER(p.last_name) DESC, LOWER(p.first_name) DESC");
  // A second order_by replaces the first instead of adding to it.
  b.order_by("s.date_start", "ASC");
  EXPECT_EQ(b.order_text().value(), "ORDER BY s.date_start ASC");
  // The call itself reports nothing. The refused column comes back as an error from order_text(),
  // so the text never reaches a statement.
  b.order_by("s.id; DROP TABLE session", "ASC");
  EXPECT_EQ(b.order_text().error(), "SessionQueryBuilder::order_by: invalid column 's.id; DROP TABLE session'");
  // The new call also replaces the earlier error. Directions are accepted in capitals here, unlike
  // the lower-case "asc" that a list query takes.
  b.order_by("s.status", "asc");
  EXPECT_EQ(b.order_text().error(), "SessionQueryBuilder::order_by: invalid direction 'asc'");
}

}  // namespace
