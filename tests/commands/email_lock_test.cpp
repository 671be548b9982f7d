// Invoice e-mails and the lock. An e-mail on the wire when the database is
// locked is cut off, and the lock waits until it has ended: a job records
// the attempt as failed and sends nothing more, a direct e-mail answers the
// database's refusal. An e-mail the server took whose sessions could not be
// marked waits for the next unlock, sealed beside the database without a
// readable address, and that unlock records it, so the session never reads
// as unsent (and is not sent twice).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "commands/email.h"
#include "database/pool.h"
#include "database/side_files.h"
#include "lifecycle_fixture.h"
#include "services/email/sending.h"
#include "support/smtp_peer.h"

namespace tolvarin {
namespace {

using app::Json;
using test::shown;
namespace fs = std::filesystem;

constexpr const char* kEmailLockPassword = "Correct-Horse-Battery-42";
constexpr const char* kAddress = "lea@example.test";

class EmailAcrossALock : public test::LifecycleTest {
 protected:
  void SetUp() override {
    create_and_unlock(kEmailLockPassword);
    test::write_invoice_settings(dir.path(), peer);
    auto conn = connection();
    ASSERT_TRUE(conn->execute(
        "INSERT INTO patient (legacy_id, first_name, last_name, email) VALUES ('p', 'Léa', 'Martin', ?1)", {kAddress}));
    patient_id = conn->last_insert_rowid();
  }

  db::PooledConnection connection() {
    auto conn = db::pooled_connection(open_database());
    EXPECT_TRUE(conn.has_value());
    return std::move(*conn);
  }
  // An invoiced session whose PDF lies in the home folder.
  std::int64_t invoiced_session(const std::string& number) {
    const std::string stored = "invoices/2026/03/fact_" + number + ".pdf";
    fs::create_directories(dir.path() / "invoices/2026/03");
    test::write_file(dir.path() / stored, "%PDF-1.4 " + number);
    auto conn = connection();
    EXPECT_TRUE(conn->execute(
        "INSERT INTO session (legacy_id, patient_id, date_start, duration_min, modality, motive, status, "
        "payment_status, billing_status, currency, invoice_number, invoice_file_path) "
        "VALUES (?1, ?2, '2026-03-01T14h30', 45, 'in_person', 'follow_up', 'completed', 'unpaid', 'invoiced', "
        "'EUR', ?1, ?3)",
        {number, patient_id, stored}));
    return conn->last_insert_rowid();
  }
  std::string column(const std::string& name, std::int64_t id) {
    return connection()
        ->query_value<std::string>("SELECT COALESCE(" + name + ", '<null>') FROM session WHERE id = ?1", {id})
        .value_or("<none>");
  }
  fs::path kept_folder() const { return db::unrecorded_email_dir(db_path); }
  std::vector<fs::path> kept_files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(kept_folder(), ec), end; !ec && it != end; it.increment(ec)) {
      out.push_back(it->path());
    }
    return out;
  }
  Json wait_for_job(const std::string& id) {
    Json job;
    for (int i = 0; i < 1500; ++i) {
      job = runner->ok("get_email_send_job_status", {{"jobId", id}});
      if (job["status"] != "running") return job;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the job did not end: " << job.dump();
    return job;
  }
  // While on, the sessions cannot be marked as e-mailed.
  void refuse_marks(bool on) {
    ASSERT_TRUE(connection()->exec(on ? "CREATE TRIGGER refuse_marks BEFORE UPDATE OF email_status ON session "
                                        "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;"
                                      : "DROP TRIGGER refuse_marks"));
  }
  void relock() {
    ASSERT_EQ(shown(call("lock_database")), "null");
    ASSERT_EQ(shown(call("unlock_database", {{"password", kEmailLockPassword}})), "null");
  }

  void TearDown() override { commands::set_email_delivery_pause({}); }

  test::SmtpPeer peer{{"none"}};
  std::int64_t patient_id = 0;
};

TEST_F(EmailAcrossALock, AMessageTheSessionsCouldNotTakeReadsSentAfterTheNextUnlock) {
  const struct {
    const char* name;
    bool job;
  } cases[] = {{"job", true}, {"direct", false}};
  std::size_t messages = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = invoiced_session(std::string("F-") + c.name);
    refuse_marks(true);
    Json job;
    Json direct_result;
    if (c.job) {
      job = wait_for_job(runner->ok("enqueue_send_invoice_email", {{"sessionIds", {s}}}).get<std::string>());
      EXPECT_EQ(job["status"], "completed");
      EXPECT_EQ(job["sent"], 1);
      ASSERT_EQ(job["warnings"].size(), 1u);
      EXPECT_TRUE(job["warnings"][0].get<std::string>().starts_with("email_sent_not_recorded")) << job.dump();
    } else {
      direct_result = runner->ok("send_invoice_email", {{"sessionId", s}});
      EXPECT_EQ(direct_result["status"], "sent");
      EXPECT_EQ(direct_result["warnings"], Json({"email_sent_not_recorded"}));
    }
    ASSERT_EQ(peer.wait_for(++messages), messages);
    const auto kept = kept_files();
    ASSERT_EQ(kept.size(), 1u);
    std::ifstream in(kept[0], std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(kAddress), std::string::npos);
    EXPECT_EQ(bytes.find("session"), std::string::npos);

    const fs::path copy = dir.path() / "kept-copy";
    fs::copy_file(kept[0], copy, fs::copy_options::overwrite_existing);
    refuse_marks(false);
    relock();
    EXPECT_TRUE(kept_files().empty());
    EXPECT_EQ(column("billing_status", s), "paid");
    EXPECT_EQ(column("email_status", s), "sent");
    EXPECT_EQ(column("email_recipient", s), kAddress);
    const Json timeline = runner->ok("get_session_email_timeline", {{"sessionId", s}});
    if (c.job) {
      ASSERT_EQ(timeline.size(), 1u);
      EXPECT_EQ(timeline[0]["job_id"], job["job_id"]);
      EXPECT_EQ(timeline[0]["delivery_status"], "completed");
      EXPECT_EQ(timeline[0]["recipient"], kAddress);
      EXPECT_EQ(timeline[0]["sent_at"], job["deliveries"][0]["sent_at"]);
      EXPECT_EQ(column("email_sent_at", s), job["deliveries"][0]["sent_at"]);
    } else {
      EXPECT_EQ(timeline, Json::array());  // a direct send has no event rows
      EXPECT_EQ(column("email_sent_at", s), direct_result["sent_at"]);
    }

    // A crash after the record's commit and before its file went: the next
    // unlock finds the file again and adds nothing.
    const std::string sent_at = column("email_sent_at", s);
    fs::copy_file(copy, kept_folder() / "again.sealed");
    relock();
    EXPECT_TRUE(kept_files().empty());
    EXPECT_EQ(runner->ok("get_session_email_timeline", {{"sessionId", s}}), timeline);
    EXPECT_EQ(column("email_sent_at", s), sent_at);
  }
  EXPECT_EQ(peer.received().size(), messages);
}

// The server has the message and holds back its answer when the lock comes.
TEST_F(EmailAcrossALock, AMessageOnTheWireWhenTheDatabaseLocksIsCutOff) {
  const struct {
    const char* name;
    bool job;
  } cases[] = {{"job", true}, {"direct", false}};
  std::size_t messages = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = invoiced_session(std::string("F-") + c.name);
    peer.set_fault("hold_data");
    std::string job_id;
    std::future<app::Answer> direct;
    if (c.job) {
      job_id = runner->ok("enqueue_send_invoice_email", {{"sessionIds", {s}}}).get<std::string>();
    } else {
      direct = std::async(std::launch::async, [&] { return call("send_invoice_email", {{"sessionId", s}}); });
    }
    ASSERT_EQ(peer.wait_for(++messages), messages);
    ASSERT_EQ(shown(call("lock_database")), "null");
    // The connection went while the server still held its answer.
    EXPECT_EQ(peer.wait_for_cut_off(messages), messages);
    peer.set_fault("hold_data", false);
    if (c.job) {
      // It had ended when the lock answered: forgotten with the other ended jobs.
      EXPECT_EQ(runner->refusal("get_email_send_job_status", {{"jobId", job_id}}),
                Json({{"ValidationError", "[job_id] email_job_not_found"}}));
    } else {
      EXPECT_EQ(shown(direct.get()), "rejected: {\"Unauthorized\":\"[require_unlocked_database] unauthorized\"}");
    }
    EXPECT_TRUE(kept_files().empty());

    ASSERT_EQ(shown(call("unlock_database", {{"password", kEmailLockPassword}})), "null");
    EXPECT_EQ(column("billing_status", s), "invoiced");
    const Json timeline = runner->ok("get_session_email_timeline", {{"sessionId", s}});
    if (c.job) {
      // The attempt was recorded before the database closed.
      EXPECT_EQ(column("email_status", s), "failed");
      ASSERT_EQ(timeline.size(), 1u);
      EXPECT_EQ(timeline[0]["job_id"], job_id);
      EXPECT_EQ(timeline[0]["delivery_status"], "failed");
      EXPECT_EQ(timeline[0]["error_message"], "Unauthorized: [require_unlocked_database] unauthorized");
    } else {
      EXPECT_EQ(column("email_status", s), "<null>");
      EXPECT_EQ(timeline, Json::array());
    }
  }
}

// A job locked between two deliveries sends nothing more.
TEST_F(EmailAcrossALock, AJobLockedBetweenTwoDeliveriesSendsNothingMore) {
  const auto first = invoiced_session("F-1");
  const auto second = invoiced_session("F-2");
  // The pause lasts until the lock stops the job's sending session.
  std::promise<void> pausing;
  commands::set_email_delivery_pause([&](std::chrono::seconds) {
    const auto session = email::current_sending_session();
    pausing.set_value();
    session->wait_for_stop(std::chrono::minutes(2));
  });
  runner->ok("enqueue_send_invoice_email", {{"sessionIds", {first, second}}});
  pausing.get_future().wait();
  ASSERT_EQ(shown(call("lock_database")), "null");
  commands::set_email_delivery_pause({});
  ASSERT_EQ(shown(call("unlock_database", {{"password", kEmailLockPassword}})), "null");
  EXPECT_EQ(peer.received().size(), 1u);
  EXPECT_EQ(column("email_status", first), "sent");
  EXPECT_EQ(column("email_status", second), "<null>");
  EXPECT_EQ(column("billing_status", second), "invoiced");
  EXPECT_EQ(runner->ok("get_session_email_timeline", {{"sessionId", second}}), Json::array());
}

}  // namespace
}  // namespace tolvarin
