// The settings kept in the database (app_settings), the interface language of
// the process, the onboarding flag and the biometric commands, through the
// real dispatcher.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "commands/app_settings.h"
#include "database/pool.h"
#include "lifecycle_fixture.h"
#include "support/log_capture.h"

using namespace tolvarin;
using test::shown;

namespace {

constexpr const char* kSettingsPassword = "cheval agrafe batterie";

// Works on bytes, so n counts copies of the unit and not the length of the result: repeat("é",
// 128) is 256 bytes long in UTF-8. With n = 0 it returns an empty string.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Builds the exact text shown() gives for a command refused with a ValidationError, so a test
// compares the whole answer and not a part of it. The message goes into the JSON unescaped and
// must therefore hold no quotes or backslashes.
std::string validation(const std::string& message) { return R"(rejected: {"ValidationError":")" + message + R"("})"; }

}  // namespace

// Calls the check directly, with neither database nor dispatcher. The key limit counts characters
// while the refusal text of the value limit speaks of bytes: 128 "é" pass although they take 256
// bytes, and 129 are refused.
TEST(AppSettingChecks, KeyAndValueLimitsWithTheirFrenchTexts) {
  const std::string blank = "[app_setting.key] clé vide";
  const std::string long_key = "[app_setting.key] longueur maximale 128";
  const std::string big_value = "[app_setting.value] taille maximale 1048576 octets";
  struct Case {
    std::string key;
    std::size_t value_bytes;
    std::string refusal;  // empty: accepted
  };
  // The limits are tested in pairs, on the last accepted size and the first refused one: 128 and
  // 129 characters, 1048576 and 1048577 bytes. " agenda " passes because a key is refused as blank
  // only if nothing but white space is in it.
  const Case cases[] = {
      {"", 0, blank},
      {" \t\n", 0, blank},
      {"\u3000\u00a0\u2029", 0, blank},  // white space beyond ASCII
      {"agenda_display_prefs", 0, ""},
      {" agenda ", 0, ""},
      {repeat("é", 128), 0, ""},  // 128 characters, 256 bytes
      {repeat("a", 128), 0, ""},
      {repeat("a", 128) + " ", 0, long_key},  // counted as received
      {repeat("é", 129), 0, long_key},
      {"k", 1048576, ""},
      {"k", 1048577, big_value},
      {" ", 1048577, blank},  // the key is checked first
  };
  // Opened before the loop so that the last assertion covers all the cases: the check hands back
  // its refusal without writing a "validation error" record itself.
  test::LogCapture logs;
  for (const Case& c : cases) {
    auto checked = commands::validate_app_setting(c.key, std::string(c.value_bytes, 'v'));
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.key;
    } else {
      // An ASSERT, since the next lines read error(), which must not be called on an expected that
      // holds a value.
      ASSERT_FALSE(checked.has_value()) << c.key;
      EXPECT_EQ(checked.error().kind(), CommandError::Kind::ValidationError);
      EXPECT_EQ(checked.error().message(), c.refusal) << c.key;
    }
  }
  EXPECT_FALSE(logs.contains("validation error"));
}

class SettingsCommands : public test::LifecycleTest {};

TEST_F(SettingsCommands, ChecksComeBeforeTheLockAndEachKeyIsStoredExactly) {
  // This creates the database but leaves it locked, which is what makes the order of the checks
  // visible below: a blank key gets the validation text even now, and a good key gets as far as
  // the lock guard.
  ASSERT_EQ(shown(call("save_master_password", {{"password", kSettingsPassword}})), "null");
  test::LogCapture logs;
  EXPECT_EQ(shown(call("set_app_setting", {{"key", " \t"}, {"value", "x"}})), validation("[app_setting.key] clé vide"));
  EXPECT_EQ(shown(call("set_app_setting", {{"key", "agenda_display_prefs"}, {"value", "x"}})),
            R"(rejected: {"Unauthorized":"[require_unlocked_database] unauthorized"})");
  // Both refused calls have logged their start, yet neither counts as a failure in the log.
  // "set_app_setting failed" is kept for a write that the database refuses, as the next test
  // shows.
  EXPECT_EQ(logs.with_message("set_app_setting started").size(), 2u);
  EXPECT_FALSE(logs.contains("set_app_setting failed"));

  ASSERT_EQ(shown(call("unlock_database", {{"password", kSettingsPassword}})), "null");
  EXPECT_EQ(shown(call("get_app_setting", {{"key", "never written"}})), "null");
  // Reading does not apply the key rules of writing: an empty key answers null, like a key that
  // was never written, and not a ValidationError.
  EXPECT_EQ(shown(call("get_app_setting", {{"key", ""}})), "null");

  // Quotes, a non-ASCII letter and a final newline would reveal a value that is parsed,
  // reformatted or trimmed on its way. It has to come back as the same string, not as a JSON
  // object.
  const std::string value = "{\"couleur\":\"bleu é\",\"n\":[1,2]}\n";
  ASSERT_EQ(shown(call("set_app_setting", {{"key", " padded "}, {"value", value}})), "null");
  EXPECT_EQ(call("get_app_setting", {{"key", " padded "}}), app::Json(value));
  // The blanks belong to the key, so "padded" finds nothing although " padded " is stored.
  EXPECT_EQ(shown(call("get_app_setting", {{"key", "padded"}})), "null");
  ASSERT_EQ(shown(call("set_app_setting", {{"key", " padded "}, {"value", "second"}})), "null");
  EXPECT_EQ(call("get_app_setting", {{"key", " padded "}}), app::Json("second"));
  {
    auto db = open_database();
    auto conn = db::pooled_connection(db);
    ASSERT_TRUE(conn.has_value());
    // The second write replaced the row instead of adding one; reading through the command alone
    // could not tell the two apart.
    EXPECT_EQ(conn->get().query_value<std::int64_t>("SELECT COUNT(*) FROM app_settings WHERE key = ' padded '"), 1);
  }
  auto succeeded = logs.with_message("set_app_setting succeeded");
  // Four writes were sent under this capture. The blank key and the locked database stopped two of
  // them, which leaves two successes.
  ASSERT_EQ(succeeded.size(), 2u);
  EXPECT_EQ(succeeded[0].field("request_id").size(), 36u);
}

TEST_F(SettingsCommands, AFailedWriteIsLoggedAndReturned) {
  create_and_unlock(kSettingsPassword);
  {
    auto db = open_database();
    auto conn = db::pooled_connection(db);
    ASSERT_TRUE(conn.has_value());
    // The table is dropped behind the application's back while the database stays unlocked, so the
    // write passes the key check and the lock guard and fails only in SQLite.
    ASSERT_TRUE(conn->get().exec("DROP TABLE app_settings;").has_value());
  }
  test::LogCapture logs;
  EXPECT_EQ(shown(call("set_app_setting", {{"key", "k"}, {"value", "v"}})),
            R"(rejected: {"Database":"no such table: app_settings"})");
  auto failed = logs.with_message("set_app_setting failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::Error);
  // The log puts "Database error: " before the message, while the answer to the page carries the
  // bare message under the key "Database".
  EXPECT_EQ(failed[0].field("error"), "Database error: no such table: app_settings");
  // A failed read is refused as well. It must not come back as null, which would look like a
  // setting nobody has written.
  EXPECT_EQ(shown(call("get_app_setting", {{"key", "k"}})), R"(rejected: {"Database":"no such table: app_settings"})");
}

TEST_F(SettingsCommands, TheLocaleIsSetForTheProcessAndTheMenuFollows) {
  // set_app_locale writes APP_LOCALE for the whole process, so the test holds the variable in a
  // scoped guard.
  test::ScopedEnv locale("APP_LOCALE", std::nullopt);
  struct Case {
    const char* sent;
    const char* answer;  // "null" or the refusal
    const char* app_locale;
    const char* logged;
  };
  // The order of the rows matters: the refused ones expect "en" because "english" just before them
  // set it, which shows that a refusal leaves the language alone. Blanks and case are ignored, so
  // " EN-gb " is logged as "en-gb" and sets "en". The lone "f" is too short to pass as French.
  const Case cases[] = {
      {" EN-gb ", "null", "en", "en-gb"},
      {"fr-FR", "null", "fr", "fr-fr"},
      {"FR", "null", "fr", "fr"},
      {"english", "null", "en", "english"},
      {"de", R"(rejected: "unsupported locale")", "en", nullptr},
      {"f", R"(rejected: "unsupported locale")", "en", nullptr},
      {"", R"(rejected: "unsupported locale")", "en", nullptr},
      {"french", "null", "fr", "french"},
  };
  int menus = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    test::LogCapture logs;
    EXPECT_EQ(shown(call("set_app_locale", {{"locale", c.sent}})), c.answer);
    ASSERT_NE(std::getenv("APP_LOCALE"), nullptr);
    EXPECT_STREQ(std::getenv("APP_LOCALE"), c.app_locale);
    auto updated = logs.with_message("application locale updated");
    // A null logged marks a refused locale: no record is written and no menu installed. The
    // handle's count runs on over all the rows, so menus adds up the accepted ones for comparison.
    if (c.logged) {
      ++menus;
      ASSERT_EQ(updated.size(), 1u);
      EXPECT_EQ(updated[0].target, "telemetry.locale");
      EXPECT_EQ(updated[0].field("locale"), c.logged);
    } else {
      EXPECT_TRUE(updated.empty());
    }
    EXPECT_EQ(handle->menus_installed, menus);
  }

  // A menu that cannot be installed fails the call; the language is set all
  // the same.
  handle->menu_failure = "menu could not be built";
  EXPECT_EQ(shown(call("set_app_locale", {{"locale", "en"}})), R"(rejected: "menu could not be built")");
  // The loop ended on "french", so finding "en" here proves that the variable was changed before
  // the menu failed.
  EXPECT_STREQ(std::getenv("APP_LOCALE"), "en");
}

TEST_F(SettingsCommands, OnboardingFlag) {
  for (const char* command : {"get_onboarding_status", "mark_onboarding_complete", "reset_onboarding"}) {
    // No database has been created yet, and the answer is the same as after a lock: all three
    // commands need an unlocked database.
    EXPECT_EQ(rejection(command), "database is locked") << command;
  }
  create_and_unlock(kSettingsPassword);
  EXPECT_EQ(shown(call("get_onboarding_status")), "false");
  ASSERT_EQ(shown(call("mark_onboarding_complete")), "null");
  // Marking twice is allowed and changes nothing more.
  ASSERT_EQ(shown(call("mark_onboarding_complete")), "null");
  EXPECT_EQ(shown(call("get_onboarding_status")), "true");
  ASSERT_EQ(shown(call("reset_onboarding")), "null");
  EXPECT_EQ(shown(call("get_onboarding_status")), "false");

  // Only the exact text "true" counts; a missing row is not an error.
  for (const char* stored : {"TRUE", " true", "1", "yes"}) {
    // The flag is an ordinary row of app_settings under this key, so set_app_setting can store
    // texts in it that the onboarding commands would not write.
    ASSERT_EQ(shown(call("set_app_setting", {{"key", "onboarding_completed"}, {"value", stored}})), "null");
    EXPECT_EQ(shown(call("get_onboarding_status")), "false") << stored;
  }
  {
    auto db = open_database();
    auto conn = db::pooled_connection(db);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->get().exec("DELETE FROM app_settings WHERE key = 'onboarding_completed';").has_value());
  }
  EXPECT_EQ(shown(call("get_onboarding_status")), "false");
  ASSERT_EQ(shown(call("mark_onboarding_complete")), "null");
  EXPECT_EQ(call("get_app_setting", {{"key", "onboarding_completed"}}), app::Json("true"));

  // The flag belongs to the database and outlives a lock.
  ASSERT_EQ(shown(call("lock_database")), "null");
  EXPECT_EQ(rejection("get_onboarding_status"), "database is locked");
  ASSERT_EQ(shown(call("unlock_database", {{"password", kSettingsPassword}})), "null");
  EXPECT_EQ(shown(call("get_onboarding_status")), "true");
}

class BiometricCommands : public test::LifecycleTest {};

TEST_F(BiometricCommands, AnswerAsAPlatformWithoutAKeyStore) {
  ASSERT_EQ(shown(call("save_master_password", {{"password", kSettingsPassword}})), "null");
  const std::string none = R"({"availability":"unsupported","is_enabled":false})";
  const std::string marked = R"({"availability":"unsupported","is_enabled":true})";
  EXPECT_EQ(shown(call("biometric_availability")), none);

  struct Marker {
    std::string bytes;
    bool enabled;
  };
  // The length is given for each marker because the bytes contain zeros: built from the plain
  // literal, the string would end at the first zero, after 5 bytes. Only the second row counts as
  // enabled; the others differ from it by a missing last byte, by the fifth byte or by the fourth.
  const Marker markers[] = {
      {std::string("BIO1\x01\x00\x00\x00", 8), false},
      {std::string("BIO1\x01\x00\x00\x00\x00", 9), true},
      {std::string("BIO1\x02\x00\x00\x00\x00", 9), false},
      {std::string("BIO2\x01\x00\x00\x00\x00", 9), false},
  };
  for (const Marker& m : markers) {
    test::write_file(side(".bio"), m.bytes);
    EXPECT_EQ(shown(call("biometric_availability")), m.enabled ? marked : none) << m.bytes.size();
  }

  // The loop left its last, unrecognised marker on disk. The valid one is put back because the
  // checks below expect is_enabled to be true.
  test::write_file(side(".bio"), markers[1].bytes);
  // The three refusals show the order of the checks: a blank password, then a wrong one, and the
  // platform last. Even the right password gets no further than that.
  EXPECT_EQ(rejection("enable_biometric_unlock", {{"currentPassword", "  "}}), "current password required");
  EXPECT_EQ(rejection("enable_biometric_unlock", {{"currentPassword", "faux"}}), "invalid current password");
  EXPECT_EQ(rejection("enable_biometric_unlock", {{"currentPassword", kSettingsPassword}}),
            "biometric unlock not supported on this platform");

  // Disabling has nothing to remove and leaves the marker as it is.
  test::LogCapture logs;
  EXPECT_EQ(shown(call("disable_biometric_unlock")), "null");
  EXPECT_TRUE(logs.contains("biometric unlock disabled"));
  EXPECT_EQ(shown(call("biometric_availability")), marked);

  EXPECT_EQ(rejection("unlock_with_biometric"), "biometric unlock failed");
  // The failed attempt must leave the database slot empty, that is, the application still locked.
  EXPECT_TRUE(state->database.empty());

  // Unlocked, the answers are the same.
  ASSERT_EQ(shown(call("unlock_database", {{"password", kSettingsPassword}})), "null");
  EXPECT_EQ(shown(call("biometric_availability")), marked);
  EXPECT_EQ(rejection("unlock_with_biometric"), "biometric unlock failed");
}
