// The patient portal commands through the dispatcher, with the account and
// portal stand-ins behind them: what the portal receives, what is stored,
// and what is refused before anything leaves the computer.
#include <gtest/gtest.h>

#include "runtime/app_state.h"
#include "services/auth_http/login.h"
#include "standins/account_standin.h"
#include "standins/portal_standin.h"
#include "support/account_user.h"
#include "support/command_runner.h"
#include "support/log_capture.h"
#include "support/practice_db.h"
#include "support/temp_dir.h"
#include "util/local_time.h"
#include "util/portal_ids.h"

using namespace tolvarin;
using app::Json;

namespace {

using test::kAccountEmail;
using test::kAccountPassword;
// Set as the path of a scripted reply in the bulk deposit test, which ties that 502 to an invoice
// upload rather than to whichever request comes first.
constexpr const char* kInvoices = "/patient-portal/admin/invoices";

class PortalCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin_.start());
    standin_.add_user({kAccountEmail, kAccountPassword});
    // The variables are held in env_ and not in a local, so that they stay set for the test body
    // and not just during SetUp.
    for (const auto& [name, value] : standin_.environment())
      env_.push_back(std::make_unique<test::ScopedEnv>(name, value));
    // Stored invoice paths are relative to the home folder, so HOME must point at the folder pdf()
    // writes to; otherwise the commands would look in the real home of whoever runs the tests.
    env_.push_back(std::make_unique<test::ScopedEnv>("HOME", home_.path().string()));
    app::AppStateInit init;
    // Two trailing slashes: every address is built without them.
    init.api_base_url = standin_.base_url() + "//";
    // The account gets the address without the added slashes; only api_base_url carries them. Its
    // files go to dir_, apart from the home folder that holds the invoices.
    init.account =
        std::make_shared<auth_http::Account>(auth_http::ServiceEndpoints{standin_.base_url(), standin_.base_url()},
                                             "0.3.2", std::make_shared<auth_http::AccountFiles>(dir_.path()), nullptr);
    state_ = std::make_shared<app::AppState>(std::move(init));
    runner_ = std::make_unique<test::CommandRunner>(state_, std::make_shared<test::NoEvents>());
    // With the handle stored the application counts as unlocked. Tests call database.take() to
    // lock it again, so whatever needs rows has to run before that.
    state_->database.store(db_.handle());
    // Signs in through the account directly, not through a command, so every test begins with a
    // session the portal commands can use.
    ASSERT_TRUE(auth_http::oauth_password_grant(*state_->account, kAccountEmail, kAccountPassword));
  }

  // Adds a patient and returns its row id. The first name doubles as legacy_id, so use a different
  // name for each patient in a test. The surname is always Roy, and the fixed created_at is where
  // the expected patientSince of 2024-05-03 comes from. Passing nullopt stores a NULL email.
  std::int64_t patient(const std::string& first, std::optional<std::string> email = "ana@example.org") {
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so does not
    // compile in a function that returns one.
    EXPECT_TRUE(
        conn_->execute("INSERT INTO patient (legacy_id, first_name, last_name, email, created_at) "
                       "VALUES (?1, ?1, 'Roy', ?2, '2024-05-03T09:12:00.000+00:00')",
                       {first, email}));
    return conn_->last_insert_rowid();
  }

  // The invoice columns of a session row. Number and path may be blank, which is how tests make an
  // invoice that has no file or no number. The default of 6000 equals the amount upload_args()
  // sends.
  struct Invoiced {
    std::string number;
    std::string path;
    std::string currency = "EUR";
    std::optional<std::int64_t> billed_minor = 6000;
  };
  // Adds a 45-minute session and returns its row id. The invoice decides the billing state: with
  // one the row is "invoiced", without one it is "pending" with NULL number, path and amount,
  // though the currency is still EUR. The legacy_id joins 's', the patient id and the start, so
  // patient 1 at 2026-03-02T10h00 gets "s12026-03-02T10h00"; give one patient's sessions different
  // starts.
  std::int64_t session(std::int64_t patient_id, const std::string& date_start, const std::string& status = "completed",
                       const std::optional<std::string>& modality = "in_person",
                       const std::optional<Invoiced>& invoice = std::nullopt) {
    EXPECT_TRUE(conn_->execute(
        "INSERT INTO session (legacy_id, patient_id, date_start, duration_min, modality, motive, status, "
        "payment_status, billing_status, currency, invoice_number, invoice_file_path, billed_amount_minor) "
        "VALUES ('s' || ?1 || ?2, ?1, ?2, 45, ?3, 'follow_up', ?4, 'unpaid', ?5, ?6, ?7, ?8, ?9)",
        {patient_id, date_start, modality, status, invoice ? "invoiced" : "pending",
         invoice ? invoice->currency : std::string("EUR"), invoice ? std::optional(invoice->number) : std::nullopt,
         invoice ? std::optional(invoice->path) : std::nullopt, invoice ? invoice->billed_minor : std::nullopt}));
    return conn_->last_insert_rowid();
  }

  // A PDF below the home folder; returns the path as stored (relative).
  std::string pdf(const std::string& name, const std::string& bytes) {
    // Does nothing when the folder exists already, so several files can be made in one test.
    // Reusing a name overwrites the file and returns the same path, which is how two sessions come
    // to share one PDF.
    std::filesystem::create_directories(home_.path() / "invoices/2026/03");
    test::write_file(home_.path() / "invoices/2026/03" / name, bytes);
    return "invoices/2026/03/" + name;
  }

  // Reads one text column of the row whose id is bound to ?1. The two levels of optional tell a
  // missing row from a NULL: a missing row fails the test, while a NULL comes back as nullopt
  // without complaint.
  std::optional<std::string> column(const std::string& sql, std::int64_t id) {
    auto v = conn_->query_row(sql, {id}, [](const db::Row& r) { return r.get<std::optional<std::string>>(0); });
    EXPECT_TRUE(v.has_value());
    return v ? *v : std::nullopt;
  }
  std::optional<std::string> portal_id(std::int64_t patient_id) {
    return column("SELECT portal_patient_id FROM patient WHERE id = ?1", patient_id);
  }
  // A NULL status reads as an empty string, so comparing it with a real status fails instead of
  // throwing.
  std::string billing(std::int64_t session_id) {
    return column("SELECT billing_status FROM session WHERE id = ?1", session_id).value_or("");
  }
  // Judged by the upload time alone, not by billing_status, so a test can check the two
  // separately.
  bool deposited(std::int64_t session_id) {
    return column("SELECT portal_invoice_uploaded_at FROM session WHERE id = ?1", session_id).has_value();
  }

  // Arguments for a single deposit. The amount and the session date are fixed and do not follow
  // the session row: a session of 2026-03-03 is still sent with 2026-03-02.
  Json upload_args(std::int64_t patient_id, const std::string& path, const std::string& ref,
                   const std::string& currency = "EUR") {
    return {{"patientId", patient_id}, {"pdfPath", path},      {"invoiceRef", ref},
            {"amountMinor", 6000},     {"currency", currency}, {"sessionDate", "2026-03-02"}};
  }

  test::TempDir dir_;
  test::TempDir home_;
  standins::AccountStandin standin_;
  // Built on standin_, so it must be declared after it.
  standins::PortalStandin portal_{standin_};
  std::vector<std::unique_ptr<test::ScopedEnv>> env_;
  test::PracticeDb db_;
  // The tests' own connection for preparing and checking rows. It is taken from db_ in its
  // initialiser and so must stay below it.
  db::PooledConnection conn_ = db_.connection();
  std::shared_ptr<app::AppState> state_;
  std::unique_ptr<test::CommandRunner> runner_;
};

}  // namespace

// Follows one patient from no space, through a first activation, to a second one that replaces the
// stored token.
TEST_F(PortalCommands, ActivationSendsTheIdentityAndStoresTheIdentifiers) {
  const auto ana = patient("Ana");
  // Mixes empty, blank and absent fields. The blank address_type is dropped when the address is
  // joined, so '12', ' ' and 'des Lilas' become "12 des Lilas" without a doubled space, while the
  // empty phone is still sent.
  ASSERT_TRUE(conn_->execute(
      "UPDATE patient SET phone = '', address_number = '12', address_type = ' ', address_street = 'des Lilas', "
      "address_city = 'Lyon' WHERE id = ?1",
      {ana}));
  EXPECT_EQ(runner_->ok("patient_has_portal_space", {{"patientId", ana}}), Json(false));

  const Json first = runner_->ok("activate_patient_portal", {{"patientId", ana}});
  ASSERT_EQ(portal_.patients().size(), 1u);
  // Members in order; a blank phone goes as stored, absent ones are left out.
  EXPECT_EQ(portal_.patients()[0].dump(), Json({{"desktopPatientId", util::portal_patient_uuid(ana)},
                                                {"firstName", "Ana"},
                                                {"lastName", "Roy"},
                                                {"email", "ana@example.org"},
                                                {"phone", ""},
                                                {"address", "12 des Lilas"},
                                                {"city", "Lyon"},
                                                {"patientSince", "2024-05-03"}})
                                              .dump());
  EXPECT_EQ(first["portal_patient_id"], "pp-1");
  EXPECT_EQ(portal_id(ana), "pp-1");
  EXPECT_EQ(runner_->ok("patient_has_portal_space", {{"patientId", ana}}), Json(true));

  // Every activation asks again and keeps the latest answer.
  const Json second = runner_->ok("activate_patient_portal", {{"patientId", ana}});
  EXPECT_EQ(portal_.patients().size(), 2u);
  // The identifier is derived from the row id, so a repeated activation names the same patient to
  // the portal.
  EXPECT_EQ(portal_.patients()[1]["desktopPatientId"], util::portal_patient_uuid(ana));
  // The two tokens have to differ, or the next check could not tell the latest answer from the
  // first.
  EXPECT_NE(second["portal_token_id"], first["portal_token_id"]);
  EXPECT_EQ(column("SELECT portal_token_id FROM patient WHERE id = ?1", ana),
            second["portal_token_id"].get<std::string>());
}

TEST_F(PortalCommands, ActivationRefusalsSendNothing) {
  // An email of nothing but spaces and a tab is refused just like a NULL one.
  const auto blank = patient("Blank", "  \t");
  const auto none = patient("None", std::nullopt);
  const auto gone = patient("Gone");
  // A deleted patient must give the same NotFound as id 9999, which was never inserted.
  ASSERT_TRUE(conn_->execute("UPDATE patient SET deleted_at = '2026-01-01' WHERE id = ?1", {gone}));
  const struct {
    std::int64_t id;
    Json refusal;
  } cases[] = {
      {blank, {{"ValidationError", "[email] patient has no email address"}}},
      {none, {{"ValidationError", "[email] patient has no email address"}}},
      {gone, {{"NotFound", "Resource not found"}}},
      {9999, {{"NotFound", "Resource not found"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(runner_->refusal("activate_patient_portal", {{"patientId", c.id}}), c.refusal);
  EXPECT_TRUE(portal_.patients().empty());

  (void)state_->database.take();
  // The same patient was refused above for its email. Getting Unauthorized now shows that the lock
  // is checked before the patient is looked at.
  EXPECT_EQ(runner_->refusal("activate_patient_portal", {{"patientId", blank}}),
            Json({{"Unauthorized", "[require_unlocked_database] unauthorized"}}));
}

// The link command takes the portal's own identifier, so it needs the account but no patient row
// and works with the database locked.
TEST_F(PortalCommands, MagicLinkWorksLockedAndMapsPortalFailures) {
  const auto ana = patient("Ana");
  // Activation reads and writes the patient row, so it has to come before the database is taken
  // away.
  const std::string id = runner_->ok("activate_patient_portal", {{"patientId", ana}})["portal_patient_id"];
  (void)state_->database.take();
  EXPECT_EQ(runner_->ok("regenerate_portal_magic_link", {{"portalPatientId", id}}), Json(nullptr));
  EXPECT_EQ(portal_.magic_links(id), 1);

  const std::string link_path = "/patient-portal/admin/patients/" + id + "/magic-link";
  // Two replies are queued for the refused case because a refused call is sent once more after a
  // renewal; when the second is refused too, the command reports Unauthorized. A 500 is reported
  // with its status and body.
  const struct {
    std::vector<standins::Reply> script;
    Json refusal;
  } cases[] = {
      {{{.status = 500, .body = "oops", .path = link_path}},
       {{"Internal", "[regenerate_portal_magic_link] http error: status 500 \u2014 oops"}}},
      {{{.status = 403, .path = link_path}, {.status = 401, .path = link_path}},
       {{"Unauthorized", "[regenerate_portal_magic_link] unauthorized"}}},
  };
  for (const auto& c : cases) {
    standin_.server().script(c.script);
    EXPECT_EQ(runner_->refusal("regenerate_portal_magic_link", {{"portalPatientId", id}}), c.refusal);
  }
  // A refusal then an acceptance: one renewal, and the link is issued.
  standin_.server().script({{.status = 401, .path = link_path}});
  EXPECT_EQ(runner_->ok("regenerate_portal_magic_link", {{"portalPatientId", id}}), Json(nullptr));
  // One link from the first call and one from this last one. The scripted failures in between
  // issued none.
  EXPECT_EQ(portal_.magic_links(id), 2);

  // The identifier stays one path segment.
  EXPECT_EQ(runner_->refusal("regenerate_portal_magic_link", {{"portalPatientId", "../invoices"}})["Internal"],
            "[regenerate_portal_magic_link] http error: status 404 \u2014 {\"detail\":\"no such patient\"}");
}

// Here the link address refuses the call and the renewal that follows goes wrong as well. The
// refusal must then describe what happened at the refresh address.
TEST_F(PortalCommands, ARenewalThatFailsReadsAsTheRefreshAddressAnswered) {
  const auto ana = patient("Ana");
  const std::string id = runner_->ok("activate_patient_portal", {{"patientId", ana}})["portal_patient_id"];
  const std::string link_path = "/patient-portal/admin/patients/" + id + "/magic-link";
  const std::string refresh_path = "/oauth/desktop/refresh";
  const struct {
    standins::Reply refresh;
    std::string kind;
    std::string text;  // the beginning of the refusal's text
  } cases[] = {
      {{.status = 500, .path = refresh_path},
       "Internal",
       "[regenerate_portal_magic_link] http error: status 500 on " + standin_.base_url() + refresh_path},
      // The answer breaks off: nothing was answered that could be read.
      {{.status = 200, .drop = true, .path = refresh_path},
       "Internal",
       "[regenerate_portal_magic_link] network error: "},
      // Last: the refused renewal signs the account out.
      {{.status = 401, .path = refresh_path}, "Unauthorized", "[regenerate_portal_magic_link] unauthorized"},
  };
  for (const auto& c : cases) {
    // Each reply is tied to its own path: the 401 on the link address sets off the renewal, and
    // the case's reply answers it.
    standin_.server().script({{.status = 401, .path = link_path}, c.refresh});
    const Json refused = runner_->refusal("regenerate_portal_magic_link", {{"portalPatientId", id}});
    ASSERT_TRUE(refused.contains(c.kind)) << refused.dump();
    // Only the beginning is compared, since what follows "network error: " is not fixed by this
    // test.
    EXPECT_TRUE(refused[c.kind].get<std::string>().starts_with(c.text)) << refused.dump();
  }
  EXPECT_EQ(portal_.magic_links(id), 0);
}

TEST_F(PortalCommands, AppointmentsPushSendsWallClockTimesAcrossTheClockChanges) {
  // Fixes the zone, so the clock-change days are the same on every machine. A conversion would
  // show: 10h00 in Paris on 28 March is 09:00 UTC, yet 10:00:00Z is expected.
  util::ScopedLocalZone paris("Europe/Paris");
  const auto ana = patient("Ana");
  // Stored local wall-clock starts: 02h30 on the March day does not exist in
  // Paris, 02h30 on the October day happens twice; both go out as written,
  // marked "Z", never converted.
  const auto s1 = session(ana, "2026-03-28T10h00", "completed", "remote");
  // Together the four sessions cover the mappings: remote becomes "visio", in_person and a NULL
  // modality become "cabinet"; completed and no_show become "past", to_do becomes "upcoming", and
  // cancelled keeps its name.
  const auto s2 = session(ana, "2026-03-29T02h30", "no_show", std::nullopt);
  const auto s3 =
      session(ana, "2026-10-25T02h30", "cancelled", "in_person", Invoiced{.number = "F-2026-0007", .path = "x.pdf"});
  const auto s4 = session(ana, "2026-10-26T09h05", "to_do", "in_person");
  const std::string id = runner_->ok("activate_patient_portal", {{"patientId", ana}})["portal_patient_id"];

  EXPECT_EQ(runner_->ok("push_portal_appointments", {{"portalPatientId", id}, {"patientId", ana}}), Json(nullptr));
  auto sent = portal_.appointments(id);
  ASSERT_TRUE(sent);
  auto appointment = [](std::int64_t s, const char* at, const char* mode, const char* status) {
    return Json({{"desktopSessionId", util::portal_session_uuid(s)},
                 {"scheduledAt", at},
                 {"durationMinutes", 45},
                 {"mode", mode},
                 {"status", status}});
  };
  // invoiceRef is present only for the session that has an invoice number, and it comes last. The
  // comparison is on dumped text, so the place of a member counts.
  Json with_ref = appointment(s3, "2026-10-25T02:30:00Z", "cabinet", "cancelled");
  with_ref["invoiceRef"] = "F-2026-0007";
  EXPECT_EQ(sent->dump(), Json::array({appointment(s1, "2026-03-28T10:00:00Z", "visio", "past"),
                                       appointment(s2, "2026-03-29T02:30:00Z", "cabinet", "past"), with_ref,
                                       appointment(s4, "2026-10-26T09:05:00Z", "cabinet", "upcoming")})
                              .dump());
}

TEST_F(PortalCommands, PushIntoAnotherPatientsSpaceIsRefused) {
  const auto ana = patient("Ana");
  const auto bob = patient("Bob");
  // Never activated, so the stored portal id is NULL. It must not match any space, including one
  // that really exists.
  const auto nospace = patient("Cleo");
  session(ana, "2026-03-01T10h00");
  session(bob, "2026-03-02T10h00");
  const std::string ana_space = runner_->ok("activate_patient_portal", {{"patientId", ana}})["portal_patient_id"];
  const std::string bob_space = runner_->ok("activate_patient_portal", {{"patientId", bob}})["portal_patient_id"];
  const Json refused = {{"ValidationError", "[portalPatientId] not the portal space of this patient"}};
  EXPECT_EQ(runner_->refusal("push_portal_appointments", {{"portalPatientId", bob_space}, {"patientId", ana}}),
            refused);
  EXPECT_EQ(runner_->refusal("push_portal_appointments", {{"portalPatientId", ana_space}, {"patientId", nospace}}),
            refused);
  // Both refusals happen before a request goes out, so Bob's space never receives Ana's
  // appointments.
  EXPECT_EQ(portal_.pushes(), 0);

  // A patient without sessions still sends an empty list.
  ASSERT_TRUE(conn_->execute("DELETE FROM session WHERE patient_id = ?1", {bob}));
  EXPECT_EQ(runner_->ok("push_portal_appointments", {{"portalPatientId", bob_space}, {"patientId", bob}}),
            Json(nullptr));
  EXPECT_EQ(portal_.appointments(bob_space), Json::array());

  // No path is needed here, because the push is the next request made.
  standin_.server().script({{.status = 500, .body = "oops"}});
  EXPECT_EQ(runner_->refusal("push_portal_appointments", {{"portalPatientId", ana_space}, {"patientId", ana}}),
            Json({{"Internal", "[push_portal_appointments] http error: status 500 \u2014 oops"}}));
}

// One invoice can cover several sessions: a single upload must mark each of them, but only within
// the patient it was sent for.
TEST_F(PortalCommands, DepositSendsTheStoredInvoiceAndMarksOnlyThatPatientsSessions) {
  const auto ana = patient("Ana");
  const auto bob = patient("Bob");
  // The length is given because the data holds a zero byte: 8 characters of "%PDF-1.7", the
  // newline, the zero, 0xff and the 7 of " binary" make 18. Code that handled the file as a C
  // string would stop after 9.
  const std::string bytes = std::string("%PDF-1.7\n\0\xff binary", 18);
  const std::string path = pdf("fact_F-0001.pdf", bytes);
  const auto a1 = session(ana, "2026-03-02T10h00", "completed", "in_person", Invoiced{"F-0001", path});
  const auto a2 = session(ana, "2026-03-09T10h00", "completed", "in_person", Invoiced{"F-0001", path});
  // Another patient's session under the same number (two practices merged).
  const auto b1 =
      session(bob, "2026-03-03T10h00", "completed", "in_person", Invoiced{"F-0001", pdf("bob.pdf", "%PDF bob")});

  EXPECT_EQ(runner_->ok("upload_portal_invoice", upload_args(ana, path, "F-0001")), Json(nullptr));
  const auto received = portal_.invoices();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].pdf, bytes);
  // The portal gets a fixed file name, not the "fact_F-0001.pdf" used on disk.
  EXPECT_EQ(received[0].file_name, "invoice.pdf");
  EXPECT_EQ(received[0].file_type, "application/pdf");
  EXPECT_EQ(received[0].parts, (std::map<std::string, std::string>{{"desktopPatientId", util::portal_patient_uuid(ana)},
                                                                   {"firstName", "Ana"},
                                                                   {"lastName", "Roy"},
                                                                   {"email", "ana@example.org"},
                                                                   {"patientSince", "2024-05-03"},
                                                                   {"ref", "F-0001"},
                                                                   {"amountCents", "6000"},
                                                                   {"sessionDate", "2026-03-02"}}));
  for (const auto s : {a1, a2}) {
    EXPECT_EQ(billing(s), "paid");
    EXPECT_TRUE(deposited(s));
  }
  // Bob's session has the same number, so marking by number alone would have set it to paid.
  EXPECT_EQ(billing(b1), "invoiced");
  EXPECT_FALSE(deposited(b1));
  // The first deposit opened the space and its id is kept.
  EXPECT_EQ(portal_id(ana), portal_.space_of(util::portal_patient_uuid(ana)));
  EXPECT_FALSE(portal_id(bob));
}

// A path from the caller is accepted only if it is the one stored for that patient's session with
// that number. Otherwise the command could be used to send out any readable file.
TEST_F(PortalCommands, DepositRefusesAnyFileThatIsNotTheSessionsStoredInvoice) {
  const auto ana = patient("Ana");
  const auto bob = patient("Bob");
  const auto none = patient("None", std::nullopt);
  const std::string ana_path = pdf("ana.pdf", "%PDF ana");
  const std::string bob_path = pdf("bob.pdf", "%PDF bob");
  // This file exists below the home folder, so its refusal cannot be put down to a missing file or
  // a wrong folder.
  test::write_file(home_.path() / "secret.txt", "not an invoice");
  session(ana, "2026-03-02T10h00", "completed", "in_person", Invoiced{"F-0001", ana_path});
  session(bob, "2026-03-03T10h00", "completed", "in_person", Invoiced{"F-0002", bob_path});
  session(none, "2026-03-03T10h00", "completed", "in_person", Invoiced{"F-0003", pdf("none.pdf", "%PDF")});

  const Json not_stored = {
      {"ValidationError", "[pdfPath] not the stored invoice of this patient's session with that number"}};
  // The currency must match "EUR" exactly: lower case or a leading space is refused even though
  // the file and number are right.
  const struct {
    Json args;
    Json refusal;
  } cases[] = {
      {upload_args(ana, "secret.txt", "F-0001"), not_stored},
      {upload_args(ana, (home_.path() / "secret.txt").string(), "F-0001"), not_stored},
      {upload_args(ana, "/etc/passwd", "F-0001"), not_stored},
      // Bob's invoice sent under Ana's identity, with either number.
      {upload_args(ana, bob_path, "F-0002"), not_stored},
      {upload_args(ana, bob_path, "F-0001"), not_stored},
      {upload_args(ana, ana_path, "F-0001", "eur"), {{"ValidationError", "[currency] portal_deposit_eur_only"}}},
      {upload_args(ana, ana_path, "F-0001", " EUR"), {{"ValidationError", "[currency] portal_deposit_eur_only"}}},
      // Refused for its e-mail before the file is looked at.
      {upload_args(none, "missing.pdf", "F-0003"), {{"ValidationError", "[email] patient has no email address"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(runner_->refusal("upload_portal_invoice", c.args), c.refusal) << c.args.dump();
  EXPECT_TRUE(portal_.invoices().empty());

  // The stored file given by its absolute path is the same file.
  EXPECT_EQ(runner_->ok("upload_portal_invoice", upload_args(ana, (home_.path() / ana_path).string(), "F-0001")),
            Json(nullptr));
  // The stored invoice gone from the disk: an Io failure naming the path.
  std::filesystem::remove(home_.path() / bob_path);
  // Path, number and patient all match here, so the command gets as far as reading the file, and
  // only that step fails.
  const Json io = runner_->refusal("upload_portal_invoice", upload_args(bob, bob_path, "F-0002"));
  EXPECT_TRUE(io["Io"].get<std::string>().starts_with("[deposit_one_invoice] " + bob_path + ": ")) << io.dump();
}

// An invoice may be stored under an absolute path outside the home folder, and such a path is used
// as it stands.
TEST_F(PortalCommands, DepositFromACustomOutputFolderAndItsSizeLimit) {
  const auto ana = patient("Ana");
  test::TempDir elsewhere;
  const auto exact = elsewhere / "exact.pdf";
  const auto over = elsewhere / "over.pdf";
  // The limit is inclusive: 10 × 1024 × 1024 is 10,485,760 bytes, which is accepted, and one byte
  // more is refused.
  test::write_file(exact, std::string(10'485'760, 'x'));
  test::write_file(over, std::string(10'485'761, 'x'));
  session(ana, "2026-03-02T10h00", "completed", "in_person", Invoiced{"F-0001", exact.string()});
  session(ana, "2026-03-03T10h00", "completed", "in_person", Invoiced{"F-0002", over.string()});

  EXPECT_EQ(runner_->ok("upload_portal_invoice", upload_args(ana, exact.string(), "F-0001")), Json(nullptr));
  EXPECT_EQ(runner_->refusal("upload_portal_invoice", upload_args(ana, over.string(), "F-0002")),
            Json({{"Internal", "[deposit_one_invoice] invoice file too large (max 10 MB)"}}));
  ASSERT_EQ(portal_.invoices().size(), 1u);
  EXPECT_EQ(portal_.invoices()[0].pdf.size(), 10'485'760u);
}

// One invoice that cannot be deposited must not stop the others. The ids mix a blank path, a
// foreign currency, a failing upload, a shared invoice, a second patient and an unknown id.
TEST_F(PortalCommands, BulkDepositReportsEveryInvoice) {
  // Created before the run, so that the messages logged by the commands are caught.
  test::LogCapture logs;
  const auto ana = patient("Ana");
  const auto bob = patient("Bob");
  const auto s_nofile = session(ana, "2026-03-01T10h00", "completed", "in_person", Invoiced{"F-1", "  "});
  const auto s_chf =
      session(ana, "2026-03-02T10h00", "completed", "in_person", Invoiced{"F-2", pdf("2.pdf", "%PDF 2"), "CHF"});
  // F-1 has no file and F-2 is not in EUR, so this is the first invoice to reach the portal and
  // the one that meets the scripted 502.
  const auto s_fails = session(ana, "2026-03-03T10h00", "completed", "in_person", Invoiced{"F-3", pdf("3.pdf", "%3")});
  const auto s_ok = session(ana, "2026-03-04T10h00", "completed", "in_person", Invoiced{"F-4", pdf("4.pdf", "%4")});
  // Same patient, number and file as s_ok, so the two make one invoice and one upload.
  const auto s_twin = session(ana, "2026-03-05T10h00", "completed", "in_person", Invoiced{"F-4", pdf("4.pdf", "%4")});
  // Bob's F-4 is his own invoice: deposited on its own, into his space.
  const auto s_bob = session(bob, "2026-03-06T10h00", "completed", "in_person", Invoiced{"F-4", pdf("b4.pdf", "%b4")});

  // 9999 matches no session. It adds nothing to the preview and does not make either command fail.
  const Json ids = {s_nofile, s_chf, s_fails, s_ok, s_twin, s_bob, 9999};
  EXPECT_EQ(
      runner_->ok("preview_portal_deposit", {{"sessionIds", ids}}),
      Json::parse(R"({"deposit_count":5,"spaces_to_create":2,"patients":[
              {"patient_id":)" +
                  std::to_string(ana) + R"(,"patient_name":"Ana Roy","invoice_count":4,"will_create_space":true},
              {"patient_id":)" +
                  std::to_string(bob) + R"(,"patient_name":"Bob Roy","invoice_count":1,"will_create_space":true}]})"));

  // The first upload (F-3) fails half-way through the run; the others go on.
  standin_.server().script({{.status = 502, .body = "gateway", .path = kInvoices}});
  // Seven ids come to five outcomes, the same as deposit_count above. The two deposited are Ana's
  // and Bob's F-4; the two failed are the CHF invoice and the 502.
  EXPECT_EQ(runner_->ok("upload_portal_invoices_bulk", {{"sessionIds", ids}}),
            Json({{"deposited", 2}, {"skipped", 1}, {"failed", 2}}));
  const auto received = portal_.invoices();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].parts.at("ref"), "F-4");
  EXPECT_EQ(received[0].pdf, "%4");
  EXPECT_EQ(received[1].parts.at("desktopPatientId"), util::portal_patient_uuid(bob));
  EXPECT_EQ(received[1].pdf, "%b4");
  // s_twin is marked as well, although its invoice was sent only once, through the pair it forms
  // with s_ok.
  for (const auto s : {s_ok, s_twin, s_bob}) EXPECT_TRUE(deposited(s)) << s;
  for (const auto s : {s_nofile, s_chf, s_fails}) EXPECT_FALSE(deposited(s)) << s;

  // The two failures are logged differently: the currency is rejected under its own message, and
  // the failed upload under another, with the status in the log text.
  ASSERT_EQ(logs.with_message("bulk deposit item rejected: non-EUR currency").size(), 1u);
  const auto failed = logs.with_message("bulk deposit item failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(logs.all_text().find("status 502"), std::string::npos);

  // Deposited invoices are no longer listed; the failed one still is.
  EXPECT_EQ(runner_->ok("list_undeposited_portal_sessions", {{"patientId", ana}}), Json::array({s_chf, s_fails}));
  // An empty selection is a normal call that returns zero counts, not a refusal.
  EXPECT_EQ(runner_->ok("upload_portal_invoices_bulk", {{"sessionIds", Json::array()}}),
            Json({{"deposited", 0}, {"skipped", 0}, {"failed", 0}}));
}

TEST_F(PortalCommands, PlanningListsAndPreviews) {
  const auto ana = patient("Ana");
  const auto gone = patient("Gone");
  // Inserted before the earlier session on purpose, so a list in insertion order would fail the
  // check below.
  const auto later = session(ana, "2026-04-01T10h00", "completed", "in_person", Invoiced{"F-2", "b.pdf"});
  const auto earlier = session(ana, "2026-03-01T10h00", "completed", "in_person", Invoiced{"F-1", "a.pdf"});
  // This row and the next two are each unfit for deposit in another way: a blank number, a blank
  // path, and no invoice at all.
  session(ana, "2026-03-02T10h00", "completed", "in_person", Invoiced{"  ", "c.pdf"});
  session(ana, "2026-03-03T10h00", "completed", "in_person", Invoiced{"F-3", " "});
  const auto plain = session(ana, "2026-03-04T10h00");
  session(gone, "2026-03-01T10h00", "completed", "in_person", Invoiced{"F-9", "g.pdf"});
  ASSERT_TRUE(conn_->execute("UPDATE patient SET deleted_at = '2026-01-01' WHERE id = ?1", {gone}));

  EXPECT_EQ(runner_->ok("list_undeposited_portal_sessions", {{"patientId", ana}}), Json::array({earlier, later}));
  // A deleted patient gives an empty list and not NotFound, even with an invoice that would
  // otherwise qualify.
  EXPECT_EQ(runner_->ok("list_undeposited_portal_sessions", {{"patientId", gone}}), Json::array());

  // A session without a number leaves its patient out.
  EXPECT_EQ(runner_->ok("preview_portal_deposit", {{"sessionIds", {plain}}}),
            Json::parse(R"({"deposit_count":0,"spaces_to_create":0,"patients":[]})"));
  // Written straight to the row, with no activation. The preview judges by the stored id, so
  // will_create_space turns false.
  ASSERT_TRUE(conn_->execute("UPDATE patient SET portal_patient_id = 'pp-x' WHERE id = ?1", {ana}));
  // Three ids with one repeated count as two invoices.
  EXPECT_EQ(runner_->ok("preview_portal_deposit", {{"sessionIds", {later, earlier, later}}})["patients"][0],
            Json::parse(R"({"patient_id":)" + std::to_string(ana) +
                        R"(,"patient_name":"Ana Roy","invoice_count":2,"will_create_space":false})"));

  (void)state_->database.take();
  // With nothing selected the preview answers even while locked, because no rows are needed; the
  // list command below is refused in the same state.
  EXPECT_EQ(runner_->ok("preview_portal_deposit", {{"sessionIds", Json::array()}}),
            Json::parse(R"({"deposit_count":0,"spaces_to_create":0,"patients":[]})"));
  EXPECT_EQ(runner_->refusal("list_undeposited_portal_sessions", {{"patientId", ana}}),
            Json({{"Unauthorized", "[require_unlocked_database] unauthorized"}}));
}
