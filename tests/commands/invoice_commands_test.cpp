// The invoice settings and numbering commands as the interface calls them:
// locked and unlocked, the plain-text refusals of the settings commands, the
// numbering texts, the folder dialog and the password's state.
#include <date/date.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "commands/invoice_settings.h"
#include "database/app_settings.h"
#include "support/command_runner.h"
#include "support/log_capture.h"
#include "support/practice_db.h"
#include "support/recording_dialogs.h"
#include "support/temp_dir.h"
#include "util/clock.h"
#include "util/random.h"

namespace {

using namespace tolvarin;
using app::Json;

using test::RecordingDialogs;

// Gives the commands a scripted folder dialog. Clearing `with_dialogs` makes the handle answer
// null, as a transport without a window would.
class DialogsHandle final : public app::AppHandle {
 public:
  void emit(std::string_view, const Json&) override {}
  platform::FileDialogs* dialogs() override { return with_dialogs ? &recorded : nullptr; }
  RecordingDialogs recorded;
  bool with_dialogs = true;
};

// Keeps the settings file in a temporary directory and the numbering in a test database, which
// shows what each command depends on: the file can be read and written while locked, the numbering
// cannot. `home` has to be declared before the two environment members, which take their value
// from it.
struct InvoiceCommands : ::testing::Test {
  test::TempDir home;
  test::ScopedEnv appdata{"APPDATA", home.path().string()};
  test::ScopedEnv home_env{"HOME", home.path().string()};
  // Fixes the time at 15 March 2026, 10:00. The numbering test relies on the year, since 2026
  // becomes the current period.
  util::ScopedClock clock{
      std::make_shared<util::ManualClock>(date::sys_days(date::year(2026) / 3 / 15) + std::chrono::hours(10))};
  test::PracticeDb db;
  std::shared_ptr<app::AppState> state = [] {
    app::AppStateInit init;
    init.db_path = "/data/quenterra.db3";
    return std::make_shared<app::AppState>(std::move(init));
  }();
  std::shared_ptr<DialogsHandle> handle = std::make_shared<DialogsHandle>();
  test::CommandRunner runner{state, handle};

  // Where the commands are expected to keep the settings: under APPDATA, which the fixture points
  // at the temporary directory. Tests use it to check that a refused call wrote nothing.
  std::filesystem::path file() const { return home.path() / "pro.tolvarin" / "invoice_setting.json"; }
  void unlock() { state->database.store(db.handle()); }
  // Takes the handle out of the state and drops it. The fixture's own database remains, so a later
  // `unlock()` brings back the same data and the same key.
  void lock() { (void)state->database.take(); }
  Json ok(const std::string& name, Json payload = Json::object()) { return runner.ok(name, std::move(payload)); }
  Json refusal(const std::string& name, Json payload = Json::object()) {
    return runner.refusal(name, std::move(payload));
  }
  // Overlays the changes on the encoded defaults, so every call sends a complete settings object
  // and a test names only what it varies.
  static Json settings(Json changes) {
    Json s = json::encode(invoicing::default_invoice_settings());
    for (auto it = changes.begin(); it != changes.end(); ++it) s[it.key()] = it.value();
    return s;
  }
  // Reads the file without going through the commands, so it returns the password as stored,
  // sealed, where the commands would answer the opened one.
  std::string stored_password() { return invoicing::read_invoice_settings_file(file()).value().smtp_password; }
};

TEST_F(InvoiceCommands, SettingsAreReadAndSavedWhileLockedButThePasswordOnlyWhileUnlocked) {
  // No file: the defaults, and still no file.
  EXPECT_EQ(ok("get_invoice_settings"), json::encode(invoicing::default_invoice_settings()));
  EXPECT_FALSE(std::filesystem::exists(file()));

  // Locked: a new password cannot be sealed.
  EXPECT_EQ(refusal("update_invoice_settings", {{"settings", settings({{"smtp_password", "pw"}})}}),
            Json("La base de données doit être déverrouillée pour sauvegarder des identifiants SMTP."));
  // The refusal comes before any write, so the other settings of that call are not saved either.
  EXPECT_FALSE(std::filesystem::exists(file()));

  unlock();
  const Json saved =
      ok("update_invoice_settings", {{"settings", settings({{"smtp_password", "pw"},
                                                            {"invoice_prefix", "F"},
                                                            {"smtp_host", "h"},
                                                            {"smtp_from_email", "cabinet@example.org"}})}});
  // The caller gets the password back in clear, while the file holds only the sealed form,
  // recognised by its `enc1:` prefix.
  EXPECT_EQ(saved["smtp_password"], "pw");
  EXPECT_TRUE(stored_password().starts_with("enc1:"));
  EXPECT_EQ(ok("get_invoice_settings")["smtp_password"], "pw");
  EXPECT_EQ(ok("get_smtp_password_state"), "sealed");

  lock();
  // A locked read succeeds with the password blanked and the other members intact. The interface
  // can therefore send this same object back, and the empty password in it must not erase the
  // stored one.
  Json read_locked = ok("get_invoice_settings");
  EXPECT_EQ(read_locked["smtp_password"], "");
  EXPECT_EQ(read_locked["invoice_prefix"], "F");
  EXPECT_EQ(ok("get_smtp_password_state"), "locked");
  // Saving back what was read while locked keeps the sealed password.
  const std::string sealed = stored_password();
  read_locked["invoice_prefix"] = "G";
  EXPECT_EQ(ok("update_invoice_settings", {{"settings", read_locked}})["invoice_prefix"], "G");
  EXPECT_EQ(stored_password(), sealed);
  unlock();
  EXPECT_EQ(ok("get_invoice_settings")["smtp_password"], "pw");
  // The loader called from C++ code opens the password in the same way as the command.
  EXPECT_EQ(commands::load_invoice_settings(*state).value().smtp_password, "pw");
}

TEST_F(InvoiceCommands, AFileFromAnotherDatabaseKeepsItsMembersButNotItsPasswordAndSaysSo) {
  // Sealed beside another database (another master key), then copied here.
  std::filesystem::create_directories(file().parent_path());
  // Saved directly with a random 32-byte key, which is not the key of this fixture's database. The
  // file is valid, but its password cannot be opened here.
  invoicing::InvoiceSettings elsewhere;
  elsewhere.smtp_host = "smtp.example.org";
  elsewhere.smtp_password = "pw";
  ASSERT_TRUE(invoicing::save_invoice_settings(file(), elsewhere, util::random_secret<32>()).has_value());

  unlock();
  test::LogCapture logs;
  // The read is not refused: a password that does not open is answered as empty, and the log
  // carries the reason.
  const Json read = ok("get_invoice_settings");
  EXPECT_EQ(read["smtp_host"], "smtp.example.org");
  EXPECT_EQ(read["smtp_password"], "");
  EXPECT_TRUE(logs.contains("stored smtp password does not open with this database's key"));
  EXPECT_EQ(logs.all_text().find("pw\""), std::string::npos);
  // `unreadable` differs from `locked`: here the database is open and its key does not fit, so
  // unlocking would not help.
  EXPECT_EQ(ok("get_smtp_password_state"), "unreadable");

  // Entering the password again seals it for this database.
  ok("update_invoice_settings",
     {{"settings", settings({{"smtp_host", "smtp.example.org"}, {"smtp_password", "new"}})}});
  EXPECT_EQ(ok("get_smtp_password_state"), "sealed");
  EXPECT_EQ(ok("get_invoice_settings")["smtp_password"], "new");
}

TEST_F(InvoiceCommands, RefusalsArePlainTexts) {
  // The database stays locked in this test, but no password is sent, so the refusals below are
  // about the values and not about the lock.
  EXPECT_EQ(refusal("update_invoice_settings", {{"settings", settings({{"smtp_port", 0}})}}),
            Json("Validation error: valeur invalide pour smtp_port : doit être entre 1 et 65535, reçu 0"));
  EXPECT_EQ(
      refusal("update_invoice_settings", {{"settings", settings({{"smtp_host", "h"}, {"smtp_from_email", "x"}})}}),
      Json("Validation error: [email] format is invalid"));
  // A wrong type inside the object is reported by the decoder under the argument's name, without
  // the `Validation error` prefix that rejected values get.
  EXPECT_EQ(
      refusal("update_invoice_settings", {{"settings", Json{{"display_name", nullptr}}}}),
      Json("invalid args `settings` for command `update_invoice_settings`: invalid type: null, expected a string"));
  EXPECT_EQ(refusal("update_invoice_settings"),
            Json("invalid args `settings` for command `update_invoice_settings`: command update_invoice_settings "
                 "missing required key settings"));
  EXPECT_FALSE(std::filesystem::exists(file()));

  std::filesystem::create_directories(file().parent_path());
  // An absent file gives the defaults, but a damaged one refuses the read, so broken settings are
  // not silently replaced. The wording is left open; it only has to be a text that is not empty.
  test::write_file(file(), "{not json");
  const Json damaged = refusal("get_invoice_settings");
  ASSERT_TRUE(damaged.is_string());
  EXPECT_FALSE(damaged.get<std::string>().empty());
}

TEST_F(InvoiceCommands, TheOutputFolderComesFromTheFolderDialog) {
  handle->recorded.answer = std::vector<std::string>{"/home/p/Factures"};
  EXPECT_EQ(ok("pick_output_folder"), "/home/p/Factures");
  ASSERT_EQ(handle->recorded.asked.size(), 1u);
  EXPECT_TRUE(handle->recorded.asked[0].directory);
  // With nothing saved yet, the folder dialog opens in the home directory.
  EXPECT_EQ(handle->recorded.asked[0].default_path, home.path().string());

  handle->recorded.answer = std::vector<std::string>{};
  // A cancel is a refusal here, unlike in `plugin:dialog|open`, which answers null.
  EXPECT_EQ(refusal("pick_output_folder"), "dialog cancelled");
  handle->with_dialogs = false;
  EXPECT_EQ(refusal("pick_output_folder"), "dialog unavailable");
  // Choosing a folder only returns it; the settings file is not written.
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(InvoiceCommands, NumberingNeedsTheUnlockedDatabase) {
  const Json unauthorized = Json::parse(R"({"Unauthorized":"[require_unlocked_database] unauthorized"})");
  // Valid in every member, so the refusal of `set_invoice_numbering` can only come from the lock.
  const Json valid = {{"format", "YEAR_SEQ"}, {"padding", 4}, {"current_period", "x"}, {"current_next_number", 1}};
  EXPECT_EQ(refusal("get_invoice_numbering"), unauthorized);
  EXPECT_EQ(refusal("detect_invoice_number_duplicates"), unauthorized);
  EXPECT_EQ(refusal("set_invoice_numbering", {{"settings", valid}}), unauthorized);
}

TEST_F(InvoiceCommands, SetInvoiceNumberingChecksItsValuesBeforeTheDatabase) {
  // Starts from values that pass and replaces only those given, so each refusal below has a single
  // cause.
  auto with = [](Json changes) {
    Json s = {{"format", "YEAR_SEQ"},
              {"custom_template", nullptr},
              {"padding", 4},
              {"current_period", "x"},
              {"current_next_number", 1}};
    for (auto it = changes.begin(); it != changes.end(); ++it) s[it.key()] = it.value();
    return Json{{"settings", s}};
  };
  auto validation = [](const char* text) { return Json{{"ValidationError", text}}; };
  // Judged even while locked.
  EXPECT_EQ(refusal("set_invoice_numbering", with({{"format", "year_seq"}})),
            validation("unknown invoice number format"));
  // 0 and 11 are the first values outside each end of the range, as 10000000 is one past the
  // highest next number.
  EXPECT_EQ(refusal("set_invoice_numbering", with({{"padding", 0}})), validation("padding must be between 1 and 10"));
  EXPECT_EQ(refusal("set_invoice_numbering", with({{"padding", 11}})), validation("padding must be between 1 and 10"));
  EXPECT_EQ(refusal("set_invoice_numbering", with({{"current_next_number", 10000000}})),
            validation("next number must be between 1 and 9999999"));
  // The placeholder is case-sensitive: `{Seq}` does not count as `{seq}`.
  EXPECT_EQ(refusal("set_invoice_numbering", with({{"format", "CUSTOM"}, {"custom_template", "{Seq}"}})),
            validation("custom template: custom template must contain {seq}"));
  // The base sends a null template, which CUSTOM treats as empty.
  EXPECT_EQ(refusal("set_invoice_numbering", with({{"format", "CUSTOM"}})),
            validation("custom template: custom template must not be empty"));

  unlock();
  // The template is stored as given whatever it is, outside CUSTOM.
  const Json saved =
      ok("set_invoice_numbering", with({{"format", "SEQ"}, {"custom_template", "#bad"}, {"current_next_number", 42}}));
  // The `x` sent as period does not survive: the command sets the period itself, and SEQ, which
  // does not restart each year, gets `all`.
  EXPECT_EQ(saved, (Json{{"format", "SEQ"},
                         {"custom_template", "#bad"},
                         {"padding", 4},
                         {"current_period", "all"},
                         {"current_next_number", 42}}));
  EXPECT_EQ(ok("get_invoice_numbering"), saved);
}

TEST_F(InvoiceCommands, SetInvoiceNumberingReadsThePrefixFromTheSettingsFile) {
  unlock();
  // The prefix goes into the settings file, not into the numbering payload. The numbers inserted
  // below carry the same `F`.
  ok("update_invoice_settings", {{"settings", settings({{"invoice_prefix", "F"}})}});
  {
    // The inner scope gives up the connection before the commands run.
    auto conn = db.connection();
    ASSERT_TRUE(conn->execute("INSERT INTO patient (id, legacy_id, first_name, last_name) VALUES (1, 'p', 'A', 'B')"));
    // Two numbers for 2026, one of them with a leading space, and one for 2025 with a higher
    // sequence. The 9 must not raise the limit for 2026, and the space must not hide the
    // duplicate.
    for (const char* number : {"F-2026-0007", "F-2025-0009", " F-2026-0007"}) {
      ASSERT_TRUE(conn->execute("INSERT INTO session (legacy_id, patient_id, invoice_number) VALUES (?1, 1, ?2)",
                                {std::string("s") + number, number}));
    }
  }
  // For 2026 the highest sequence issued is 7. A next number of 5 would reach 6 and then 7 again,
  // so it is refused; 8 is the first one accepted.
  Json numbering = {{"format", "YEAR_SEQ"}, {"padding", 4}, {"current_period", ""}, {"current_next_number", 5}};
  EXPECT_EQ(refusal("set_invoice_numbering", {{"settings", numbering}}),
            (Json{{"ValidationError",
                   "[current_next_number] next number 5 would reissue an already-issued invoice number (max issued "
                   "sequence for this period is 7); it must be greater than 7"}}));
  numbering["current_next_number"] = 8;
  // The period was sent empty; the answer takes the year from the fixed clock.
  EXPECT_EQ(ok("set_invoice_numbering", {{"settings", numbering}})["current_period"], "2026");
  // The space is ignored in the comparison, so `F-2026-0007` counts twice. The 2025 number occurs
  // once and is not listed.
  EXPECT_EQ(ok("detect_invoice_number_duplicates"), Json::parse(R"([{"invoice_number":"F-2026-0007","count":2}])"));
}

}  // namespace
