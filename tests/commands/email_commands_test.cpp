// The e-mail commands as the interface calls them, against a real SMTP
// server: the connection test, the direct invoice e-mail, send plans and
// previews, invoice e-mail jobs polled to their end with their bookkeeping
// and the sessions' e-mail timelines, and the free e-mail to a patient.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "commands/email.h"
#include "services/auth_http/account.h"
#include "services/invoicing/libreoffice.h"
#include "support/command_runner.h"
#include "support/practice_db.h"
#include "support/smtp_peer.h"
#include "support/temp_dir.h"
#include "util/clock.h"

namespace {

using namespace tolvarin;
using app::Json;
namespace fs = std::filesystem;

// Every test starts with its own home folder, database and mail peer. The order of the members
// matters: the environment variables take their values from the folders above them, the state
// lambda reads account_dir, and the runner takes the finished state. Members go in reverse order,
// so the strings and callbacks the pause hook uses go before the state does; TearDown therefore
// clears the hook first.
struct EmailCommands : ::testing::Test {
  test::TempDir home;
  test::TempDir tmp;
  test::ScopedEnv appdata{"APPDATA", home.path().string()};
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::ScopedEnv tmp_env{"TMPDIR", tmp.path().string()};
  test::ScopedEnv locale{"APP_LOCALE", std::nullopt};
  test::SmtpPeer peer{{"none"}};
  test::PracticeDb db;
  test::TempDir account_dir;
  std::shared_ptr<app::AppState> state = [this] {
    app::AppStateInit init;
    init.db_path = "/data/quenterra.db3";
    init.account = std::make_shared<auth_http::Account>(
        auth_http::ServiceEndpoints{}, "test", std::make_shared<auth_http::AccountFiles>(account_dir.path()), nullptr);
    return std::make_shared<app::AppState>(std::move(init));
  }();
  test::CommandRunner runner{state, std::make_shared<test::NoEvents>()};
  // The pause hook runs on a job's thread while the test thread polls, and two jobs may run at
  // once, so additions to the list below take this lock.
  std::mutex pauses_mutex;
  std::vector<std::chrono::seconds> pauses;
  // Runs on the job's thread after a pause is recorded, so a blocking function holds the job
  // between two deliveries. It is read without a lock: set it before enqueueing the job, and
  // change it again when no job is running.
  std::function<void()> between_deliveries;

  void SetUp() override {
    // The commands work on the database handle stored here; taking it out again is how a test puts
    // the application in its locked state.
    state->database.store(db.handle());
    std::ofstream(account_dir.path() / "practitioner.json")
        << R"({"practitioner_id":"p1","first_name":"Camille","last_name":"Durand","email":"camille@cabinet.fr"})";
    // The hook stands in for the real wait between two e-mails: it notes the requested seconds and
    // returns at once, so a job of several deliveries does not slow the test by that time.
    commands::set_email_delivery_pause([this](std::chrono::seconds s) {
      {
        // The inner block ends the lock before between_deliveries runs. That function may block
        // for many seconds, and holding the lock meanwhile would also stop another job that wants
        // to record its pause.
        std::lock_guard lock(pauses_mutex);
        pauses.push_back(s);
      }
      if (between_deliveries) between_deliveries();
    });
    write_settings({});
  }
  // The hook captures this fixture, so it must not outlive it: a later pause would call into a
  // destroyed object.
  void TearDown() override { commands::set_email_delivery_pause({}); }

  // Each call starts again from the base settings that point at the peer; an override from an
  // earlier call does not carry over, and an empty object restores the base.
  void write_settings(const Json& overrides) { test::write_invoice_settings(home.path(), peer, overrides); }

  std::int64_t patient(const std::string& first, const std::string& last, std::optional<std::string> email) {
    auto conn = db.connection();
    // The counter is shared by the tests of one process, so the ids run p1, p2, p3 and so on
    // without repeating, even when a test adds several patients.
    static int n = 0;
    std::string legacy_id = "p";
    legacy_id += std::to_string(++n);
    EXPECT_TRUE(conn->execute("INSERT INTO patient (legacy_id, first_name, last_name, email) VALUES (?1, ?2, ?3, ?4)",
                              {legacy_id, first, last, email})
                    .has_value());
    // The row id belongs to the connection that made the insert, so it is read from that same
    // connection.
    return conn->last_insert_rowid();
  }
  // A completed session; with a number, invoiced with its PDF in the home folder.
  std::int64_t session(std::int64_t patient_id, const std::string& date, std::optional<std::string> number = {},
                       const std::string& tariff = "") {
    const auto id = db.add_session({patient_id, date});
    auto conn = db.connection();
    if (!tariff.empty()) {
      const auto t = db.add_tariff(tariff);
      EXPECT_TRUE(conn->execute("UPDATE session SET tariff_id = ?1 WHERE id = ?2", {t, id}).has_value());
    }
    if (number) {
      // The stored path is relative to the home folder, and its year and month are fixed whatever
      // the session's date: F-1 gives invoices/2026/03/fact_F-1.pdf.
      const std::string stored = "invoices/2026/03/fact_" + *number + ".pdf";
      fs::create_directories(home.path() / "invoices/2026/03");
      test::write_file(home.path() / stored, "%PDF-1.4 " + *number);
      // email_status is left alone, so a fresh invoiced session has none and reads as <null>
      // through column().
      EXPECT_TRUE(conn->execute("UPDATE session SET billing_status = 'invoiced', invoice_number = ?1, "
                                "invoice_file_path = ?2 WHERE id = ?3",
                                {*number, stored, id})
                      .has_value());
    }
    return id;
  }
  std::string column(const std::string& name, std::int64_t id) {
    auto conn = db.connection();
    return conn->query_value<std::string>("SELECT COALESCE(" + name + ", '<null>') FROM session WHERE id = ?1", {id})
        .value_or("<none>");
  }
  Json wait_for_job(const std::string& id) {
    Json job;
    // Up to two minutes: a job that generates invoices waits for LibreOffice.
    for (int i = 0; i < 6000; ++i) {
      job = runner.ok("get_email_send_job_status", {{"jobId", id}});
      // Any status other than running counts as the end, so a failed job comes back here too and
      // the caller must check which end it was.
      if (job["status"] != "running") return job;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A fatal assertion needs a function returning void, so the timeout is noted as a plain
    // failure and the last snapshot is returned for the caller's own checks.
    ADD_FAILURE() << "the job did not end: " << job.dump();
    return job;
  }
  // The command answers with the job's id while the sending goes on in the background; the result
  // to check comes from polling that id.
  Json enqueue_and_wait(const Json& args) {
    const Json id = runner.ok("enqueue_send_invoice_email", args);
    EXPECT_TRUE(id.is_string());
    return wait_for_job(id.get<std::string>());
  }
  std::vector<std::string> recipients() {
    std::vector<std::string> out;
    // Takes the first envelope recipient, the address given to the server, not the To header, in
    // the order the peer lists its messages.
    for (const auto& m : peer.received()) out.push_back(m.envelope["rcpt_tos"][0]);
    return out;
  }
};

TEST_F(EmailCommands, TheConnectionTestAnswersOkOrTheFailureWithItsText) {
  EXPECT_EQ(runner.ok("test_smtp_connection"),
            Json({{"status", "ok"}, {"detail", "smtp connection tested via direct transport"}}));
  struct Case {
    Json settings;
    std::string expected;  // the beginning of the error's display text
  };
  const Case cases[] = {
      {{{"smtp_password", "faux"}}, "Internal error: [smtp_test_connection] Login denied"},
      {{{"smtp_password", "  "}}, "Validation error: [smtp] smtp_not_configured"},
      {{{"smtp_host", "smtp.nowhere.invalid"}}, "Internal error: [smtp_test_connection] Could not resolve host"},
      {{{"smtp_security", "starttls"}, {"smtp_host", "localhost"}}, "Internal error: [smtp_test_connection] STARTTLS"},
      {{{"smtp_port", 70000}}, "Validation error: [smtp_port] invalid_smtp_port"},
  };
  for (const auto& c : cases) {
    write_settings(c.settings);
    const Json refused = runner.refusal("test_smtp_connection");
    // A refusal is an object whose key is the kind of error and whose value is its text, so the
    // first entry holds both.
    const std::string text = refused.begin().value().get<std::string>();
    // Puts the display text together again: the key ValidationError with "[smtp_port]
    // invalid_smtp_port" becomes "Validation error: [smtp_port] invalid_smtp_port". Any key but
    // Internal gets the validation prefix, so a new kind of error in the cases needs its own
    // branch.
    const std::string shown = (refused.begin().key() == "Internal" ? "Internal error: " : "Validation error: ") + text;
    EXPECT_TRUE(shown.starts_with(c.expected)) << shown;
    // This is the password of the first case: an error text must not repeat the password that was
    // tried.
    EXPECT_EQ(shown.find("faux"), std::string::npos);
  }
}

TEST_F(EmailCommands, TheConnectionTestSpeaksTlsWithACertificateTheTestTrusts) {
  for (const char* mode : {"starttls", "ssl_tls"}) {
    // The fixture's own peer speaks without encryption, so each mode gets a peer of its own with
    // its own port and certificate.
    test::SmtpPeer tls({mode});
    // The variable holds for one turn of the loop, so each mode trusts the certificate of its own
    // peer.
    test::ScopedEnv ca{"TOLVARIN_SMTP_CA_FILE", tls.certificate().string()};
    write_settings({{"smtp_host", "localhost"}, {"smtp_port", tls.port()}, {"smtp_security", mode}});
    EXPECT_EQ(runner.ok("test_smtp_connection")["status"], "ok") << mode;
    // The settings are written again in full because an override replaces the earlier ones. A
    // refused login shows that the encrypted connection was made and that the server's answer came
    // back through it.
    write_settings(
        {{"smtp_host", "localhost"}, {"smtp_port", tls.port()}, {"smtp_security", mode}, {"smtp_password", "faux"}});
    EXPECT_TRUE(runner.refusal("test_smtp_connection").dump().find("Login denied") != std::string::npos) << mode;
  }
}

TEST_F(EmailCommands, ADirectInvoiceEmailGoesToThePatientAndMarksTheSession) {
  // The blanks around the address are there on purpose: the recipient in the answer, and the one
  // stored on the session, must come out trimmed.
  const auto lea = patient("Léa", "Martin", "  lea@example.test ");
  const auto s = session(lea, "2026-03-01T14h30", "F-2026-0001", "Consultation");
  const Json result = runner.ok("send_invoice_email", {{"sessionId", s}});
  EXPECT_EQ(result["status"], "sent");
  EXPECT_EQ(result["warnings"], Json::array());
  EXPECT_EQ(result["message_id"], nullptr);
  EXPECT_EQ(result["recipient"], "lea@example.test");
  // Sending the invoice also moves the session from invoiced to paid.
  EXPECT_EQ(column("billing_status", s), "paid");
  EXPECT_EQ(column("email_status", s), "sent");
  EXPECT_EQ(column("email_recipient", s), "lea@example.test");
  EXPECT_EQ(column("email_sent_at", s), result["sent_at"]);
  ASSERT_EQ(peer.wait_for(1), 1u);
  const Json read = test::SmtpPeer::parse(peer.received()[0].raw);
  EXPECT_EQ(read["headers"]["Subject"], "Facture Tolvarin — 2026-03-01T14h30");
  EXPECT_EQ(read["headers"]["From"], "Cabinet Durand <cabinet@example.test>");
  // The parts list counts the multipart containers, so the text of a message with attachments
  // stands at index 2 and, with a plain text body, the first file at index 3.
  EXPECT_EQ(read["parts"][2]["text"],
            "Bonjour Léa Martin,\n\nVeuillez trouver en pièce jointe votre facture pour Consultation.\n\n"
            "Cordialement,");
  EXPECT_EQ(read["parts"][3]["filename"], "fact_F-2026-0001.pdf");
  // No event row: the timeline belongs to jobs.
  EXPECT_EQ(runner.ok("get_session_email_timeline", {{"sessionId", s}}), Json::array());
}

TEST_F(EmailCommands, ADirectInvoiceEmailIsRefusedBeforeAnythingIsSent) {
  const auto lea = patient("Léa", "Martin", "lea@example.test");
  const auto nobody = patient("Sans", "Adresse", std::nullopt);
  const auto pending = session(lea, "2026-03-02T10h00");
  const auto no_path = session(lea, "2026-03-03T10h00", "F-3");
  {
    auto conn = db.connection();
    // The path is blank rather than NULL: blanks alone must count as a missing path.
    ASSERT_TRUE(conn->execute("UPDATE session SET invoice_file_path = '  ' WHERE id = ?1", {no_path}).has_value());
  }
  const auto deleted_file = session(lea, "2026-03-04T10h00", "F-4");
  // The row keeps its path while the file goes, which separates this refusal from the one for a
  // missing path.
  fs::remove(home.path() / "invoices/2026/03/fact_F-4.pdf");
  const auto no_address = session(nobody, "2026-03-05T10h00", "F-5");
  // This session could be sent as it stands, so its refusals below come from the arguments or the
  // settings alone. A blank "to" is refused as a missing address although Léa has one on record:
  // it does not fall back to hers.
  const auto fine = session(lea, "2026-03-06T10h00", "F-6");
  struct Case {
    Json args;
    Json refusal;
  };
  const Case cases[] = {
      {{{"sessionId", 999}}, {{"NotFound", "Resource not found"}}},
      {{{"sessionId", pending}},
       {{"ValidationError", "[billing_status] session must be invoiced before sending by email"}}},
      {{{"sessionId", no_path}}, {{"ValidationError", "[invoice_file_path] missing for this session"}}},
      {{{"sessionId", deleted_file}}, {{"ValidationError", "[invoice_file_path] invoice file does not exist on disk"}}},
      {{{"sessionId", no_address}}, {{"ValidationError", "[email] patient email is missing for this session"}}},
      {{{"sessionId", fine}, {"to", "   "}},
       {{"ValidationError", "[email] patient email is missing for this session"}}},
      {{{"sessionId", fine}, {"to", "lea@"}}, {{"ValidationError", "invalid recipient email: Missing domain or user"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(runner.refusal("send_invoice_email", c.args), c.refusal) << c.args.dump();
  write_settings({{"smtp_username", ""}});
  EXPECT_EQ(runner.refusal("send_invoice_email", {{"sessionId", fine}}),
            Json({{"ValidationError", "[smtp] smtp_not_configured"}}));
  EXPECT_EQ(peer.received().size(), 0u);
  // A refusal before sending leaves no trace on the session, unlike a delivery that fails in a
  // job, which marks it failed.
  EXPECT_EQ(column("email_status", fine), "<null>");
}

TEST_F(EmailCommands, AnEmailThatLeftIsReportedSentWhenItsSessionCannotBeMarked) {
  const auto lea = patient("Léa", "Martin", "lea@example.test");
  const auto s = session(lea, "2026-03-01T14h30", "F-1");
  {
    auto conn = db.connection();
    // The trigger aborts any update that touches email_status, so the message leaves and the mark
    // after it fails. Sessions can still be added while it exists, since the helper's updates do
    // not touch that column.
    ASSERT_TRUE(conn->exec("CREATE TRIGGER refuse_marks BEFORE UPDATE OF email_status ON session "
                           "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;")
                    .has_value());
  }
  const Json result = runner.ok("send_invoice_email", {{"sessionId", s}});
  EXPECT_EQ(result["status"], "sent");
  EXPECT_EQ(result["warnings"], Json({"email_sent_not_recorded"}));
  // Asks for a second message that must not come, so the wait lasts its full 300 milliseconds and
  // a repeated send would have time to show.
  EXPECT_EQ(peer.wait_for(2, std::chrono::milliseconds(300)), 1u);

  // In a job the delivery counts as sent too, and the job goes on.
  const auto s2 = session(lea, "2026-03-08T14h30", "F-2");
  const Json job = enqueue_and_wait({{"sessionIds", {s, s2}}});
  EXPECT_EQ(job["status"], "completed");
  EXPECT_EQ(job["sent"], 2);
  // One message from the direct send and two from the job, which sends the first session again.
  EXPECT_EQ(peer.wait_for(3), 3u);
  ASSERT_FALSE(job["warnings"].empty());
  EXPECT_TRUE(job["warnings"][0].get<std::string>().starts_with("email_sent_not_recorded")) << job.dump();
}

TEST_F(EmailCommands, AJobSendsEachSessionOnceAndRecordsEveryDelivery) {
  const auto lea = patient("Léa", "Martin", "lea@example.test");
  const auto tom = patient("Tom", "Durand", "tom@example.test");
  const auto a = session(lea, "2026-03-01T14h30", "F-1");
  const auto b = session(tom, "2026-03-02T14h30", "F-2");
  // The first session is listed twice. The job drops the repeat, so three ids give a total of 2.
  const Json id = runner.ok("enqueue_send_invoice_email", {{"sessionIds", {a, b, a}}, {"sendMode", "per_invoice"}});
  const Json job = wait_for_job(id.get<std::string>());
  EXPECT_EQ(job["status"], "completed");
  EXPECT_EQ(job["sent"], 2);
  EXPECT_EQ(job["total"], 2);
  EXPECT_EQ(job["error"], nullptr);
  // At the top level the job shows the recipient of its latest delivery; each entry in deliveries
  // keeps its own.
  EXPECT_EQ(job["recipient"], "tom@example.test");
  ASSERT_EQ(job["deliveries"].size(), 2u);
  EXPECT_EQ(job["deliveries"][0]["session_ids"], Json({a}));
  EXPECT_EQ(job["deliveries"][0]["status"], "completed");
  EXPECT_EQ(job["deliveries"][0]["recipient"], "lea@example.test");
  EXPECT_EQ(recipients(), (std::vector<std::string>{"lea@example.test", "tom@example.test"}));
  // Two deliveries make one pause: it falls between them, with none after the last.
  ASSERT_EQ(pauses.size(), 1u);
  EXPECT_GE(pauses[0].count(), 4);
  EXPECT_LE(pauses[0].count(), 15);

  const Json timeline = runner.ok("get_session_email_timeline", {{"sessionId", a}});
  ASSERT_EQ(timeline.size(), 1u);
  EXPECT_EQ(timeline[0]["job_id"], id);
  EXPECT_EQ(timeline[0]["delivery_status"], "completed");
  EXPECT_EQ(timeline[0]["recipient"], "lea@example.test");
  EXPECT_EQ(timeline[0]["delivery_group_size"], 1);
  // The job's delivery, its timeline row and the session carry the same timestamp, so the three
  // can be matched.
  EXPECT_EQ(timeline[0]["sent_at"], job["deliveries"][0]["sent_at"]);
  EXPECT_EQ(column("email_sent_at", a), job["deliveries"][0]["sent_at"]);

  const Json summary = runner.ok("get_email_send_summary");
  // A lower bound here and a search in the list below leave room for jobs from other tests in the
  // same process.
  EXPECT_GE(summary["completed"], 1);
  const Json jobs = runner.ok("get_email_send_jobs");
  EXPECT_TRUE(std::any_of(jobs.begin(), jobs.end(), [&](const Json& j) { return j["job_id"] == id; }));
  EXPECT_EQ(runner.refusal("get_email_send_job_status", {{"jobId", "AB"}}),
            Json({{"ValidationError", "[job_id] email_job_not_found"}}));
  // An empty selection is refused by the command itself, so there is no job to poll.
  EXPECT_EQ(runner.refusal("enqueue_send_invoice_email", {{"sessionIds", Json::array()}}),
            Json({{"ValidationError", "[session_ids] no_session_selected"}}));
}

TEST_F(EmailCommands, OneEmailPerPatientCarriesAllItsInvoicesAndMarksEverySession) {
  const auto lea = patient("Léa", "Martin", "lea@example.test");
  const auto tom = patient("Tom", "Durand", "tom@example.test");
  const auto a1 = session(lea, "2026-03-01T14h30", "F-1");
  const auto b = session(tom, "2026-03-02T14h30", "F-2");
  const auto a2 = session(lea, "2026-03-09T14h30", "F-3");
  // The template for several invoices applies because Léa's e-mail carries two: the count becomes
  // 2 and the March date becomes "mars".
  write_settings({{"email_subject_template_multiple", "Vos {{invoice_count}} factures de {{session_month}}"}});
  const Json job = enqueue_and_wait({{"sessionIds", {a1, b, a2}}, {"sendMode", "single_email_per_patient"}});
  EXPECT_EQ(job["status"], "completed");
  // The total counts e-mails, not sessions: three sessions of two patients give 2.
  EXPECT_EQ(job["total"], 2);
  // Léa's sessions are joined although Tom's stands between them in the selection, and her e-mail
  // comes first because her first session does.
  EXPECT_EQ(job["deliveries"][0]["session_ids"], Json({a1, a2}));
  for (const auto s : {a1, a2, b}) {
    EXPECT_EQ(column("billing_status", s), "paid") << s;
    EXPECT_EQ(column("email_status", s), "sent") << s;
  }
  const Json timeline = runner.ok("get_session_email_timeline", {{"sessionId", a2}});
  ASSERT_EQ(timeline.size(), 1u);
  EXPECT_EQ(timeline[0]["delivery_group_size"], 2);
  const Json read = test::SmtpPeer::parse(peer.received()[0].raw);
  EXPECT_EQ(read["headers"]["Subject"], "Vos 2 factures de mars");
  // Two containers, one text and two files make five parts; the files follow the order of the
  // sessions.
  ASSERT_EQ(read["parts"].size(), 5u);
  EXPECT_EQ(read["parts"][3]["filename"], "fact_F-1.pdf");
  EXPECT_EQ(read["parts"][4]["filename"], "fact_F-3.pdf");
}

TEST_F(EmailCommands, AFailedDeliveryStopsTheJobAndKeepsItsOwnRecipient) {
  const auto lea = patient("Léa", "Martin", "lea@example.test");
  const auto tom = patient("Tom", "Durand", "tom@example.test");
  const auto a = session(lea, "2026-03-01T14h30", "F-1");
  const auto b = session(tom, "2026-03-02T14h30", "F-2");
  const auto c = session(lea, "2026-03-03T14h30", "F-3");
  // The fault is set during the first pause, after Léa's e-mail was accepted and before Tom's
  // starts, so the second delivery is the one that fails, whatever the timing.
  between_deliveries = [this] { peer.set_fault("refuse_rcpt"); };
  const Json job = enqueue_and_wait({{"sessionIds", {a, b, c}}});
  EXPECT_EQ(job["status"], "failed");
  EXPECT_EQ(job["sent"], 1);
  // Without a send mode each session gets its own e-mail, so Léa's two sessions are not joined and
  // the total is 3.
  EXPECT_EQ(job["total"], 3);
  // The list holds the deliveries that were tried. The third was not, so it has no entry and its
  // session stays unmarked.
  ASSERT_EQ(job["deliveries"].size(), 2u);
  EXPECT_EQ(job["deliveries"][1]["status"], "failed");
  EXPECT_EQ(job["deliveries"][1]["recipient"], "tom@example.test");  // its own, not Léa's
  EXPECT_TRUE(job["error"].get<std::string>().starts_with("Internal error: [send_email_smtp]")) << job["error"];
  EXPECT_EQ(column("email_status", b), "failed");
  EXPECT_EQ(column("email_status", c), "<null>");
  const Json timeline = runner.ok("get_session_email_timeline", {{"sessionId", b}});
  ASSERT_EQ(timeline.size(), 1u);
  EXPECT_EQ(timeline[0]["recipient"], "tom@example.test");
  EXPECT_EQ(timeline[0]["error_message"], job["error"]);
}

TEST_F(EmailCommands, AConnectionDroppedAfterTheMessageNeverSendsItTwice) {
  const auto lea = patient("Léa", "Martin", "lea@example.test");
  const auto a = session(lea, "2026-03-01T14h30", "F-1");
  const auto b = session(lea, "2026-03-02T14h30", "F-2");
  // The peer takes the message and drops the connection before the sender has its answer. The
  // fault acts once, so a second try would go through and be seen.
  peer.set_fault("drop_after_data_once");
  const Json job = enqueue_and_wait({{"sessionIds", {a, b}}});
  EXPECT_EQ(job["status"], "failed");
  // Without the server's answer the delivery counts as failed, although the peer holds the
  // message; trying again could send the invoice twice.
  EXPECT_EQ(job["sent"], 0);
  EXPECT_EQ(peer.wait_for(2, std::chrono::milliseconds(500)), 1u);
  EXPECT_EQ(column("email_status", a), "failed");
  EXPECT_EQ(column("email_status", b), "<null>");
}

TEST_F(EmailCommands, TwoJobsAtOnceSendASessionOnce) {
  const auto lea = patient("Léa", "Martin", "lea@example.test");
  const auto tom = patient("Tom", "Durand", "tom@example.test");
  const auto a = session(lea, "2026-03-01T14h30", "F-1");
  const auto b = session(tom, "2026-03-02T14h30", "F-2");
  std::mutex m;
  std::condition_variable cv;
  bool go_on = false;
  // Holds the first job between its deliveries until go_on is set. The wait ends after 30 seconds
  // at the latest, so a failed check cannot block the job for good. The function uses this test's
  // local variables, so the first job must end before the test returns.
  between_deliveries = [&] {
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return go_on; });
  };
  const std::string first = runner.ok("enqueue_send_invoice_email", {{"sessionIds", {a, b}}});
  // The first job has sent Léa's invoice and waits before Tom's.
  for (int i = 0; i < 1000 && runner.ok("get_email_send_job_status", {{"jobId", first}})["sent"] != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The second job asks for one session the first has already sent and one it has yet to send.
  // Both still belong to the running job, so both are skipped, each with a warning, and this job
  // completes with nothing sent.
  const Json second = enqueue_and_wait({{"sessionIds", {b, a}}});
  {
    std::lock_guard lock(m);
    go_on = true;
  }
  cv.notify_all();
  const Json one = wait_for_job(first);
  EXPECT_EQ(one["status"], "completed");
  EXPECT_EQ(one["sent"], 2);
  EXPECT_EQ(second["status"], "completed");
  EXPECT_EQ(second["sent"], 0);
  EXPECT_EQ(second["warnings"].size(), 2u) << second.dump();
  EXPECT_EQ(recipients(), (std::vector<std::string>{"lea@example.test", "tom@example.test"}));

  // Once the job is over, the same invoice can be sent again.
  between_deliveries = nullptr;
  // The session is already paid and sent, so this shows that it was the running job that held it
  // back, not its status.
  EXPECT_EQ(enqueue_and_wait({{"sessionIds", {a}}})["sent"], 1);
}

TEST_F(EmailCommands, AJobWithTheDatabaseLockedFailsWithTheGuardsError) {
  const auto lea = patient("Léa", "Martin", "lea@example.test");
  const auto a = session(lea, "2026-03-01T14h30", "F-1");
  (void)state->database.take();
  // The id is repeated to show when the job fails: the total stays 2, so the database's refusal
  // comes before repeats are dropped.
  const Json job = enqueue_and_wait({{"sessionIds", {a, a}}});
  state->database.store(db.handle());
  EXPECT_EQ(job["status"], "failed");
  EXPECT_EQ(job["total"], 2);
  EXPECT_EQ(job["deliveries"], Json::array());
  EXPECT_TRUE(job["error"].get<std::string>().starts_with("Unauthorized: ")) << job["error"];
}

TEST_F(EmailCommands, ThePlanGroupsTheSelectionWithTheMonthsOtherInvoices) {
  // An empty selection gives an empty plan here, whereas enqueueing one is refused.
  EXPECT_EQ(runner.ok("analyze_email_send_plan", {{"sessionIds", Json::array()}}),
            Json({{"patients", Json::array()},
                  {"selected_total", 0},
                  {"prior_missing_invoice_total", 0},
                  {"prior_unsent_invoice_total", 0}}));
  const auto lea = patient(" Léa ", "Martin", "lea@example.test");
  const auto selected = session(lea, "2026-03-14T10h00", "F-1");
  // A failed e-mail counts as unsent. This session is later than the selected one, so "prior" in
  // the plan's keys means the same month, not an earlier date.
  const auto unsent_failed = session(lea, "2026-03-28T10h00", "F-2");
  // Half an hour before the month ends, this session must still count as March, while the one on 1
  // April must not.
  const auto missing = session(lea, "2026-03-31T23h30");
  const auto april = session(lea, "2026-04-01T09h00");
  const auto paid = session(lea, "2026-03-20T10h00", "F-3");
  const auto cancelled = session(lea, "2026-03-21T10h00");
  {
    auto conn = db.connection();
    ASSERT_TRUE(conn->execute("UPDATE session SET email_status = 'failed' WHERE id = ?1", {unsent_failed}).has_value());
    ASSERT_TRUE(conn->execute("UPDATE session SET billing_status = 'paid', email_status = 'sent' WHERE id = ?1", {paid})
                    .has_value());
    ASSERT_TRUE(conn->execute("UPDATE session SET status = 'cancelled' WHERE id = ?1", {cancelled}).has_value());
  }
  (void)april;
  const Json plan = runner.ok("analyze_email_send_plan", {{"sessionIds", {selected, selected}}});
  EXPECT_EQ(plan["selected_total"], 2);
  ASSERT_EQ(plan["patients"].size(), 1u);
  // The joined name is trimmed at its ends alone: " Léa " and "Martin" keep two spaces between
  // them.
  EXPECT_EQ(plan["patients"][0]["patient_name"], "Léa  Martin");
  // The plan keeps a repeated id, in its list and in its total, unlike a job.
  EXPECT_EQ(plan["patients"][0]["selected_session_ids"], Json({selected, selected}));
  EXPECT_EQ(plan["patients"][0]["prior_unsent_invoice_ids"], Json({unsent_failed}));
  EXPECT_EQ(plan["patients"][0]["prior_missing_invoice_ids"], Json({missing}));
  // One unknown id refuses the whole plan, even beside a valid one.
  EXPECT_EQ(runner.refusal("analyze_email_send_plan", {{"sessionIds", {selected, 999}}}),
            Json({{"NotFound", "Resource not found"}}));
}

TEST_F(EmailCommands, ThePreviewShowsExactlyWhatTheJobSends) {
  const auto lea = patient("Léa", "Martin", "lea@example.test");
  const auto a = session(lea, "2026-03-01T14h30", "F-1", "Bilan");
  const auto unsent = session(lea, "2026-03-15T14h30", "F-2");
  struct Case {
    std::string mode;
    Json settings;
  };
  const Case cases[] = {
      {"single_email_per_patient", Json::object()},  // default subject and body
      {"per_invoice", {{"email_body_template_single", "<p>Bonjour {{first_name}}, facture de {{session_month}}</p>"}}},
      {"single_email_per_patient",
       {{"email_subject_template_multiple", "{{invoice_count}} factures"},
        {"email_body_template_multiple", "Bonjour {{prenom}} ({{invoice_count}})"}}},
  };
  // Counts the messages received before the current case, so received[seen] is the first e-mail of
  // this case's job, the one the preview describes.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    write_settings(c.settings);
    {
      auto conn = db.connection();
      // The job of the previous case marked both sessions paid and sent. Without this reset the
      // second would no longer count as unsent and would drop out of the next preview.
      ASSERT_TRUE(conn->execute("UPDATE session SET billing_status = 'invoiced', email_status = NULL").has_value());
    }
    const Json args{{"sessionIds", {a}}, {"includePriorUnsent", true}, {"sendMode", c.mode}};
    Json preview_args = args;
    preview_args["patientId"] = lea;
    const Json preview = runner.ok("preview_email_send_for_patient", preview_args);
    EXPECT_EQ(preview["session_ids"], Json({a, unsent}));
    EXPECT_EQ(preview["recipient"], "lea@example.test");
    const Json job = enqueue_and_wait(args);
    ASSERT_EQ(job["status"], "completed") << job.dump();
    const auto received = peer.received();
    ASSERT_GT(received.size(), seen);
    const Json read = test::SmtpPeer::parse(received[seen].raw);
    seen = received.size();
    // With one e-mail per invoice the two sessions give 2, with one per patient they give 1.
    EXPECT_EQ(preview["email_count"], job["total"]) << c.mode;
    EXPECT_EQ(read["headers"]["Subject"], preview["subject"]) << c.mode;
    // An HTML body travels with a plain version at index 2 and itself at index 3. For a plain body
    // index 3 is the first PDF, so the text is taken from index 2.
    std::string body = read["parts"][read["parts"][3]["type"] == "text/html" ? 3 : 2]["text"];
    // Mail text ends its lines with a carriage return and a line feed, while the preview has line
    // feeds alone.
    body.erase(std::remove(body.begin(), body.end(), '\r'), body.end());
    EXPECT_EQ(body, preview["body"]) << c.mode;
  }
  EXPECT_EQ(runner.refusal("preview_email_send_for_patient", {{"patientId", 999}, {"sessionIds", {a}}}),
            Json({{"ValidationError", "[session_ids] no_session_selected_for_patient"}}));
}

TEST_F(EmailCommands, GenerateAndIncludeSendsTheMissingInvoicesToo) {
  if (!invoicing::find_soffice()) GTEST_SKIP() << "LibreOffice is not installed (scripts/setup --tests installs it)";
  // Fixes the application's clock at 10:00 UTC on 20 March 2026, the month of both sessions, so
  // the result does not depend on the day the test runs.
  util::ScopedClock clock{std::make_shared<util::ManualClock>(std::chrono::sys_days(std::chrono::year(2026) / 3 / 20) +
                                                              std::chrono::hours(10))};
  const auto lea = patient("Léa", "Martin", "lea@example.test");
  const auto a = session(lea, "2026-03-01T14h30", "F-1", "Consultation");
  const auto missing = session(lea, "2026-03-05T14h30", std::nullopt, "Consultation");
  {
    auto conn = db.connection();
    ASSERT_TRUE(conn->execute("UPDATE session SET tariff_amount = 60, currency = 'EUR'").has_value());
  }
  // Only the invoiced session is selected; the job finds the other one of the month itself,
  // generates its invoice and sends both.
  const Json job = enqueue_and_wait({{"sessionIds", {a}}, {"autoGenerateMissing", true}});
  EXPECT_EQ(job["status"], "completed") << job.dump();
  EXPECT_EQ(job["sent"], 2);
  EXPECT_EQ(column("billing_status", missing), "paid");
  EXPECT_EQ(column("email_status", missing), "sent");
}

TEST_F(EmailCommands, APatientEmailIsSentAsWrittenOrRefusedWithItsReason) {
  const auto lea = patient("Léa", "Martin", "lea@example.test");
  const auto nobody = patient("Sans", "Adresse", " ");
  EXPECT_EQ(runner.ok("send_patient_email", {{"patientId", lea},
                                             {"subject", " Rendez-vous décalé "},
                                             {"body", "<p>Bonjour Léa, à <b>jeudi</b>.</p>"}}),
            nullptr);
  ASSERT_EQ(peer.wait_for(1), 1u);
  const Json read = test::SmtpPeer::parse(peer.received()[0].raw);
  // The subject keeps its outer blanks: they matter for the check that it is not empty, not for
  // what is sent.
  EXPECT_EQ(read["headers"]["Subject"], " Rendez-vous décalé ");
  EXPECT_EQ(read["content_type"], "multipart/alternative");
  // The plain version is made from the HTML body by removing its tags.
  EXPECT_EQ(read["parts"][1]["text"], "Bonjour Léa, à jeudi.");
  EXPECT_EQ(read["parts"][2]["text"], "<p>Bonjour Léa, à <b>jeudi</b>.</p>");

  struct Case {
    Json args;
    Json refusal;
  };
  // The cases also fix the order of the checks: an unknown patient is reported before an empty
  // subject, and an empty subject before an empty body.
  const Case cases[] = {
      {{{"patientId", 999}, {"subject", ""}, {"body", ""}}, {{"NotFound", "patient not found: 999"}}},
      {{{"patientId", lea}, {"subject", "  "}, {"body", ""}}, {{"ValidationError", "[subject] subject is empty"}}},
      {{{"patientId", lea}, {"subject", "Objet"}, {"body", "\n"}}, {{"ValidationError", "[body] body is empty"}}},
      {{{"patientId", nobody}, {"subject", "Objet"}, {"body", "Texte"}},
       {{"ValidationError", "[email] patient email is missing"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(runner.refusal("send_patient_email", c.args), c.refusal) << c.args.dump();
  write_settings({{"smtp_from_email", ""}});
  EXPECT_EQ(runner.refusal("send_patient_email", {{"patientId", lea}, {"subject", "Objet"}, {"body", "Texte"}}),
            Json({{"ValidationError", "[smtp] smtp_not_configured"}}));
  // The sender address must be back before the next call, or it would be refused for its settings
  // and not reach the server's refusal.
  write_settings({});
  peer.set_fault("refuse_rcpt");
  const Json refused =
      runner.refusal("send_patient_email", {{"patientId", lea}, {"subject", "Objet"}, {"body", "Texte"}});
  EXPECT_TRUE(refused["Internal"].get<std::string>().starts_with("[send_patient_email_smtp]")) << refused.dump();
}

}  // namespace
