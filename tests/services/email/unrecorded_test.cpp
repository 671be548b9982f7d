// The bookkeeping of sent e-mails kept until the database can take it:
// sealed beside the database, recorded once with what still exists, dropped
// when it can never be recorded here, kept when the database refuses it.
#include "services/email/unrecorded.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support/practice_db.h"
#include "support/temp_dir.h"
#include "util/random.h"

namespace tolvarin::email {
namespace {

namespace fs = std::filesystem;

// Drives UnrecordedDeliveries from both of its ends: keep() leaves one file per delivery in a
// folder, and record_all() writes those files into the session and event tables, removes the ones
// it is finished with and returns how many it recorded. The tests compare what still waits, listed
// by files(), with what reached the database, read through column() and events(). Members are
// built in the order they are declared and lean on earlier ones, so the folder must follow dir,
// kept must follow db and the folder, and patient must follow conn.
struct Unrecorded : ::testing::Test {
  test::PracticeDb db;
  test::TempDir dir;
  fs::path folder = dir.path() / "unrecorded-email";
  UnrecordedDeliveries kept = UnrecordedDeliveries::open(folder, db.handle().master_key).value();
  db::PooledConnection conn = db.connection();
  std::int64_t patient = [this] {
    EXPECT_TRUE(conn->execute(
        "INSERT INTO patient (legacy_id, first_name, last_name, email) VALUES ('p', 'Léa', 'Martin', 'x@y.z')"));
    return conn->last_insert_rowid();
  }();

  std::int64_t session() { return db.add_session({patient, "2026-03-01T14h30", "invoiced"}); }
  // A NULL column comes back as '<null>', which keeps it apart from an empty string. The name is
  // spliced into the SQL because a column name can't be a bound parameter.
  std::string column(const std::string& name, std::int64_t id) {
    return conn->query_value<std::string>("SELECT COALESCE(" + name + ", '<null>') FROM session WHERE id = ?1", {id})
        .value();
  }
  std::vector<fs::path> files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    // A folder that can't be opened gives an end iterator and so an empty list, not an exception.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
    return out;
  }
  std::string events(std::int64_t id) {
    return conn
        ->query_value<std::string>(
            "SELECT COALESCE(group_concat(job_id || ' ' || delivery_status || ' ' || recipient || ' ' || sent_at || "
            "' ' || delivery_group_size, ','), '') FROM session_email_delivery_event WHERE session_id = ?1",
            {id})
        .value();
  }
};

TEST_F(Unrecorded, KeptSealedThenRecordedOnceForTheSessionsThatStillExist) {
  const auto lead = session();
  const auto gone = session();
  const auto direct = session();
  ASSERT_TRUE(kept.keep({{lead, gone}, "2026-03-01T10:00:00+00:00", "lea@example.test", "job-1",
                         "2026-03-01T10:00:01+00:00"}));
  ASSERT_TRUE(kept.keep({{direct}, "2026-03-02T08:00:00+00:00", "lea@example.test"}));
  ASSERT_EQ(files().size(), 2u);
  for (const auto& file : files()) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("lea@"), std::string::npos);
    EXPECT_EQ(bytes.find("job-1"), std::string::npos);
  }
  // Neither a file sealed for another database nor one that is not ours can
  // ever be recorded here.
  auto other = UnrecordedDeliveries::open(folder, util::random_secret<32>()).value();
  ASSERT_TRUE(other.keep({{lead}, "2026-03-03T08:00:00+00:00", "other@example.test"}));
  test::write_file(folder / "stranger.sealed", std::string("TLUE\x01", 5) + std::string(64, 'x'));
  // Deleted after keep(), so the delivery names a session that no longer exists. The lead's event
  // still ends in 2: the group size counts the sessions sent, not those left.
  ASSERT_TRUE(conn->execute("DELETE FROM session WHERE id = ?1", {gone}));

  // Four files wait but only two count; the foreign ones are removed without being recorded.
  EXPECT_EQ(kept.record_all(*conn), 2u);
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(column("billing_status", lead), "paid");
  EXPECT_EQ(column("email_status", lead), "sent");
  EXPECT_EQ(column("email_recipient", lead), "lea@example.test");
  // As a job records a delivery: the session's time is the job's.
  EXPECT_EQ(column("email_sent_at", lead), "2026-03-01T10:00:01+00:00");
  EXPECT_EQ(events(lead), "job-1 completed lea@example.test 2026-03-01T10:00:01+00:00 2");
  EXPECT_EQ(column("email_status", direct), "sent");
  EXPECT_EQ(column("email_sent_at", direct), "2026-03-02T08:00:00+00:00");
  // Kept without a job id, this delivery marks its session but adds no event.
  EXPECT_EQ(events(direct), "");
  EXPECT_EQ(kept.record_all(*conn), 0u);
}

TEST_F(Unrecorded, ARecordTheDatabaseRefusesWaitsForTheNextTime) {
  const auto s = session();
  // ABORT undoes only the failing statement, so an event inserted before it would have to be
  // undone by record_all itself.
  ASSERT_TRUE(conn->exec("CREATE TRIGGER refuse_marks BEFORE UPDATE OF email_status ON session "
                         "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;"));
  ASSERT_TRUE(kept.keep({{s}, "2026-03-01T10:00:00+00:00", "lea@example.test", "job-1", "2026-03-01T10:00:01+00:00"}));
  EXPECT_EQ(kept.record_all(*conn), 0u);
  EXPECT_EQ(files().size(), 1u);
  EXPECT_EQ(events(s), "");  // nothing of it half-written
  ASSERT_TRUE(conn->exec("DROP TRIGGER refuse_marks"));
  EXPECT_EQ(kept.record_all(*conn), 1u);
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(column("email_status", s), "sent");
}

}  // namespace
}  // namespace tolvarin::email
