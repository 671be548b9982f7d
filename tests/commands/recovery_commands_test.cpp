// The recovery code through the real commands: generating it, unlocking with
// it however it is typed, and setting a new password in that session only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include "commands/security.h"
#include "database/side_files.h"
#include "lifecycle_fixture.h"
#include "support/log_capture.h"

using namespace tolvarin;
using test::shown;

namespace {

constexpr const char* kRecoveryPassword = "cheval agrafe batterie";
// The text that shown() gives for a rejection: the word rejected, then the message in quotes.
const std::string kRefusedOutsideRecovery = "rejected: \"" + std::string(commands::kNotRecoverySession) + "\"";
// Compared as text, so the order of the two members and the explicit null are part of what the
// tests hold fixed.
constexpr const char* kNoCode = R"({"has_recovery_code":false,"generated_at":null})";

std::string without_dashes(std::string code) {
  code.erase(std::remove(code.begin(), code.end(), '-'), code.end());
  return code;
}

// XXXXX-XXXXX-XXXXX-XXXXX-XXXXX-X in the Crockford alphabet, capitals only.
bool has_code_form(std::string_view code) {
  // I, L, O and U are left out, which is why a trailing U serves below as a symbol that no code
  // contains.
  constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  // Five groups of five and a last single symbol make 26 symbols, and the five dashes between them
  // bring the length to 31.
  if (code.size() != 31) return false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    // The dashes fall at indexes 5, 11, 17, 23 and 29; index 30 is the single symbol at the end.
    const bool dash = i % 6 == 5;
    if (dash ? code[i] != '-' : kAlphabet.find(code[i]) == std::string_view::npos) return false;
  }
  return true;
}

std::string lower(std::string code) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (char& c : code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return code;
}

}  // namespace

class RecoveryCommands : public test::LifecycleTest {
 protected:
  // Needs the database unlocked with kRecoveryPassword. A failure is recorded without stopping the
  // test, and the caller then gets an empty string.
  std::string generate() {
    auto answer = call("generate_recovery_code", {{"currentPassword", kRecoveryPassword}});
    EXPECT_TRUE(answer.has_value()) << shown(answer);
    return answer ? answer->get<std::string>() : std::string();
  }
  // Gives the answer as text, so "null" means the password was set and a refusal starts with
  // "rejected:".
  std::string reset_password(const std::string& password) {
    return shown(call("reset_password_after_recovery", {{"newPassword", password}}));
  }
};

TEST_F(RecoveryCommands, GeneratingNeedsThePasswordAndTheOpenDatabase) {
  // Saving the password creates the database but does not open it, so the requests up to the
  // unlock below are all made while locked.
  ASSERT_EQ(shown(call("save_master_password", {{"password", kRecoveryPassword}})), "null");
  EXPECT_EQ(shown(call("get_recovery_status")), kNoCode);
  EXPECT_EQ(rejection("generate_recovery_code", {{"currentPassword", " "}}), "current password required");
  // The password is checked before the lock: a wrong one is answered as wrong even though the
  // database is closed, and only the right one gets as far as "database is locked".
  EXPECT_EQ(rejection("generate_recovery_code", {{"currentPassword", "faux"}}), "invalid password");
  EXPECT_EQ(rejection("generate_recovery_code", {{"currentPassword", kRecoveryPassword}}), "database is locked");
  // None of the three refusals may leave a code behind.
  EXPECT_EQ(shown(call("get_recovery_status")), kNoCode);

  ASSERT_EQ(shown(call("unlock_database", {{"password", kRecoveryPassword}})), "null");
  test::LogCapture logs;
  const std::string first = generate();
  EXPECT_TRUE(has_code_form(first)) << first;
  EXPECT_TRUE(logs.contains("recovery code generated"));
  EXPECT_EQ(logs.all_text().find(first), std::string::npos);
  // The code is looked for without its dashes as well, since that form opens the database just as
  // readily.
  EXPECT_EQ(logs.all_text().find(without_dashes(first)), std::string::npos);
  auto status = call("get_recovery_status");
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE((*status)["has_recovery_code"].get<bool>());
  EXPECT_TRUE((*status)["generated_at"].is_number_unsigned());

  // Regenerating replaces the code: only the newest opens.
  auto second = call("regenerate_recovery_code", {{"currentPassword", kRecoveryPassword}});
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->get<std::string>(), first);
  ASSERT_EQ(shown(call("lock_database")), "null");
  // The old code is tried first, while the database is locked, so its refusal cannot be confused
  // with the session that the new code opens next.
  EXPECT_EQ(rejection("unlock_with_recovery_code", {{"recoveryCode", first}}), "invalid recovery code");
  EXPECT_EQ(shown(call("unlock_with_recovery_code", {{"recoveryCode", second->get<std::string>()}})), "null");
}

TEST_F(RecoveryCommands, TheCodeOpensHoweverItIsTypedAndNothingElseDoes) {
  create_and_unlock(kRecoveryPassword);
  const std::string code = generate();
  ASSERT_EQ(shown(call("lock_database")), "null");

  std::string spaced = code;
  std::replace(spaced.begin(), spaced.end(), '-', ' ');
  // Capitals or small letters, dashes, spaces or nothing between the groups, and blanks around the
  // whole all count as the same code. Each round locks again, so each spelling has to open the
  // database by itself.
  for (const std::string& typed :
       {code, lower(code), without_dashes(code), lower(without_dashes(code)), spaced, "  " + code + " "}) {
    SCOPED_TRACE(typed);
    ASSERT_EQ(shown(call("unlock_with_recovery_code", {{"recoveryCode", typed}})), "null");
    EXPECT_FALSE(state->database.empty());
    // The database is open for data commands.
    EXPECT_EQ(shown(call("get_app_setting", {{"key", "agenda_display_prefs"}})), "null");
    ASSERT_EQ(shown(call("lock_database")), "null");
  }

  std::string wrong = code;
  // Swaps the first symbol for another one of the alphabet, so the form stays right and only the
  // value is wrong.
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  // In turn: nothing at all, a well-formed code of the wrong value, a code short of its last
  // symbol, one with a symbol too many, and one whose first dash, at index 5, is an underscore. An
  // underscore is not skipped the way a dash or a space is.
  for (const std::string& typed :
       {std::string(), wrong, code.substr(0, code.size() - 1), code + "U", code.substr(0, 5) + "_" + code.substr(6)}) {
    SCOPED_TRACE(typed);
    EXPECT_EQ(rejection("unlock_with_recovery_code", {{"recoveryCode", typed}}), "invalid recovery code");
    EXPECT_TRUE(state->database.empty());
  }
}

TEST_F(RecoveryCommands, ANewPasswordIsSetOnceInTheRecoverySessionOnly) {
  create_and_unlock(kRecoveryPassword);
  const std::string code = generate();
  // The length is given because the text holds zero bytes: without the 9, the string would end
  // after the fifth byte. The file is there so that the reset has something to delete.
  test::write_file(side(".bio"), std::string("BIO1\x01\x00\x00\x00\x00", 9));

  // An ordinary session may not replace the password without the current one.
  EXPECT_EQ(reset_password("un nouveau mot de passe"), kRefusedOutsideRecovery);
  ASSERT_EQ(shown(call("lock_database")), "null");
  // Once locked, the answer names the lock and not the kind of session.
  EXPECT_EQ(reset_password("un nouveau mot de passe"), R"(rejected: "database is locked")");

  // A recovery session that was locked, then unlocked with the password, is
  // over.
  ASSERT_EQ(shown(call("unlock_with_recovery_code", {{"recoveryCode", code}})), "null");
  ASSERT_EQ(shown(call("lock_database")), "null");
  ASSERT_EQ(shown(call("unlock_database", {{"password", kRecoveryPassword}})), "null");
  EXPECT_EQ(reset_password("un nouveau mot de passe"), kRefusedOutsideRecovery);
  ASSERT_EQ(shown(call("lock_database")), "null");

  ASSERT_EQ(shown(call("unlock_with_recovery_code", {{"recoveryCode", code}})), "null");
  // The first text has nine characters but only seven once trimmed. The second has four characters
  // that take eight bytes in UTF-8, so a count of bytes would let it pass. These refusals do not
  // use up the recovery session, since the reset below still succeeds.
  for (const char* too_short : {" 1234567 ", "éééé", "       "}) {
    EXPECT_EQ(reset_password(too_short), R"(rejected: "password must be at least 8 characters")") << too_short;
  }
  test::LogCapture logs;
  // Exactly eight characters, the shortest password accepted.
  ASSERT_EQ(reset_password("12345678"), "null");
  EXPECT_TRUE(logs.contains("password reset after recovery — .rcv + .bio deleted"));
  EXPECT_FALSE(db::exists_quietly(side(".rcv")));
  EXPECT_FALSE(db::exists_quietly(side(".bio")));
  EXPECT_EQ(shown(call("get_recovery_status")), kNoCode);
  // Served once.
  EXPECT_EQ(reset_password("encore un autre"), kRefusedOutsideRecovery);

  ASSERT_EQ(shown(call("lock_database")), "null");
  // After the reset neither the old code nor the old password opens the database; only the new
  // password does.
  EXPECT_EQ(rejection("unlock_with_recovery_code", {{"recoveryCode", code}}), "invalid recovery code");
  EXPECT_EQ(rejection("unlock_database", {{"password", kRecoveryPassword}}), "invalid master password");
  EXPECT_EQ(shown(call("unlock_database", {{"password", "12345678"}})), "null");
}

TEST_F(RecoveryCommands, UnlockingWithTheCodeWhileUnlockedReplacesTheSession) {
  create_and_unlock(kRecoveryPassword);
  const std::string code = generate();
  auto before = open_database();
  ASSERT_EQ(shown(call("unlock_with_recovery_code", {{"recoveryCode", code}})), "null");
  // A different pool shows that the database was really opened anew and the earlier session not
  // simply kept.
  EXPECT_NE(open_database().pool, before.pool);
  // A failed attempt leaves the open database as it was.
  auto now = open_database();
  // Too short to be a code, though each of its symbols belongs to the alphabet.
  EXPECT_EQ(rejection("unlock_with_recovery_code", {{"recoveryCode", "0000"}}), "invalid recovery code");
  EXPECT_EQ(open_database().pool, now.pool);
}
