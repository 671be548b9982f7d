// config.toml, auth_pending.json and practitioner.json: their forms, the
// start-up upgrade of older layouts, the token operations, the device reset,
// the owner-only modes, and that concurrent read-change-writes never undo
// each other.
#include "services/auth_http/account_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/local_time.h"

using namespace tolvarin;
using auth_http::AccountFiles;
using auth_http::LocalConfig;
using tolvarin::test::TempDir;

namespace {

// Exercises AccountFiles over a temporary folder and checks both what is read back and what lies
// on disk: exact text, modes, or absence. The account folder does not exist at first; it appears
// with the first save, or when a test plants an older or damaged file by hand. The form tests call
// the conversion functions directly and touch no files, while the concurrency test shares one
// AccountFiles among its threads. Expected times are parsed from RFC 3339 text into points in
// time, so records compare by instant and not by spelling.
util::SystemTime at(std::string_view text) { return *util::parse_rfc3339(text)->system_time(); }

class AccountFilesTest : public ::testing::Test {
 protected:
  // Must stay the same path as the one files_ is given below, or the planted files would go
  // unseen.
  std::filesystem::path folder() const { return dir_.path() / "pro.tolvarin"; }
  std::filesystem::path config_path() const { return folder() / "config.toml"; }
  // Goes round AccountFiles, so that a test can plant text it would not write itself.
  void write_config(std::string_view text) {
    std::filesystem::create_directories(folder());
    test::write_file(config_path(), text);
  }
  // A failed load is recorded as a test failure and yields an empty record, so the caller's
  // comparison still runs instead of reading a value that is not there.
  LocalConfig load() {
    auto c = files_.load_local_config();
    EXPECT_TRUE(c) << c.error().text();
    return c.value_or(LocalConfig{});
  }
  // Runs the start-up upgrade and gives the reasons it announced.
  std::vector<std::string> migrate() {
    std::vector<std::string> reasons;
    // The reason arrives as a view, so it is copied into a string that outlives the callback.
    files_.migrate_local_config([&](std::string_view r) { reasons.emplace_back(r); });
    return reasons;
  }

  // Declared before files_, whose initialiser reads its path; members are built in the order of
  // declaration.
  TempDir dir_;
  AccountFiles files_{dir_.path() / "pro.tolvarin"};
};

}  // namespace

TEST(LocalConfigForm, WritesTheKeysInOrderAndReadsThemBack) {
  // The access token holds quotes and a backslash, so the writer has to escape them and the reader
  // has to undo it. The half second checks the fraction: .5 is written as .500.
  LocalConfig c{2, "5f0c1a8e-3b6d-4c1e-9a7f-2d4b8e6c0a11", "at-\"quoted\"\\", "rt-1", at("2026-03-01T13:30:05.5Z")};
  const std::string text = auth_http::config_to_toml(c);
  EXPECT_EQ(text,
            "config_schema_version = 2\n"
            "device_id = \"5f0c1a8e-3b6d-4c1e-9a7f-2d4b8e6c0a11\"\n"
            "auth_token = \"at-\\\"quoted\\\"\\\\\"\n"
            "refresh_token = \"rt-1\"\n"
            "access_expires_at = \"2026-03-01T13:30:05.500Z\"\n");
  EXPECT_EQ(auth_http::config_from_toml(text), c);
  // Unset fields are left out altogether, so an empty record gives an empty text.
  EXPECT_EQ(auth_http::config_to_toml(LocalConfig{}), "");
  // Any offset is read and turned into UTC; unknown keys are ignored.
  auto read = auth_http::config_from_toml("access_expires_at = \"2026-03-01T15:30:05+02:00\"\nplan = \"pro\"\n");
  ASSERT_TRUE(read);
  // 15:30:05 at +02:00 is 13:30:05 in UTC.
  EXPECT_EQ(read->access_expires_at, at("2026-03-01T13:30:05Z"));
}

TEST(LocalConfigForm, RefusesWrongTypesAndBrokenText) {
  // A string for a number, a negative version, a number for a string, a text that is no time, and
  // a string that is never closed: one bad value refuses the whole text, it is not read as an
  // unset field.
  for (const char* text : {"config_schema_version = \"2\"\n", "config_schema_version = -1\n", "auth_token = 5\n",
                           "access_expires_at = \"yesterday\"\n", "device_id = \"x\n"}) {
    EXPECT_FALSE(auth_http::config_from_toml(text)) << text;
  }
}

TEST_F(AccountFilesTest, AMissingFileReadsEmptyAndNothingIsCreated) {
  EXPECT_EQ(load(), LocalConfig{});
  EXPECT_FALSE(std::filesystem::exists(folder()));
}

// Each older layout is upgraded once: tokens gone, device and expiry kept,
// version 2. The interface is told only when a login was removed: a first
// start (no file) or an older file without tokens is upgraded silently.
TEST_F(AccountFilesTest, StartUpUpgradeOfEachOlderLayout) {
  struct Case {
    const char* name;
    // Null means no file at all, which is a different case from "", a file that exists and is
    // empty.
    const char* before;
    LocalConfig after;
    bool signed_out;
  };
  const auto expiry = at("2026-03-01T13:30:05Z");
  const Case cases[] = {
      {"no file", nullptr, LocalConfig{2, {}, {}, {}, {}}, false},
      {"no version", "device_id = \"dev\"\nauth_token = \"at\"\nrefresh_token = \"rt\"\n",
       LocalConfig{2, "dev", {}, {}, {}}, true},
      {"version 0, access token only", "config_schema_version = 0\nauth_token = \"at\"\n",
       LocalConfig{2, {}, {}, {}, {}}, true},
      {"version 1, refresh token only", "config_schema_version = 1\nrefresh_token = \"rt\"\n",
       LocalConfig{2, {}, {}, {}, {}}, true},
      {"version 1",
       "config_schema_version = 1\ndevice_id = \"dev\"\nauth_token = \"at\"\nrefresh_token = \"rt\"\n"
       "access_expires_at = \"2026-03-01T13:30:05Z\"\n",
       LocalConfig{2, "dev", {}, {}, expiry}, true},
      {"version 1 without tokens", "config_schema_version = 1\ndevice_id = \"dev\"\n",
       LocalConfig{2, "dev", {}, {}, {}}, false},
      {"empty file", "", LocalConfig{2, {}, {}, {}, {}}, false},
  };
  for (const Case& c : cases) {
    // Without this the "no file" case and the last check would depend on what ran before them.
    std::filesystem::remove_all(folder());
    if (c.before != nullptr) write_config(c.before);
    test::LogCapture logs;
    const auto told = migrate();
    // Comparing the whole list also checks that the reason is announced once and not once per
    // token removed.
    EXPECT_EQ(told, c.signed_out ? std::vector<std::string>{"migration_keycloak"} : std::vector<std::string>{})
        << c.name;
    bool said_signed_out = false;
    for (const auto& e : logs.events())
      said_signed_out |= e.message.find("a new sign-in is required") != std::string::npos;
    EXPECT_EQ(said_signed_out, c.signed_out) << c.name;
    EXPECT_EQ(load(), c.after) << c.name;
    // A second start finds the current layout.
    EXPECT_TRUE(migrate().empty()) << c.name;
  }
  // The first start's file holds the version alone.
  std::filesystem::remove_all(folder());
  EXPECT_TRUE(migrate().empty());
  EXPECT_EQ(test::read_file(config_path()), "config_schema_version = 2\n");

  // The tokens of a version 2 file are kept. The unknown key is there as a marker: a save would
  // drop it, so an unchanged text proves that the file was not rewritten.
  const std::string current = "config_schema_version = 2\nauth_token = \"at\"\nrefresh_token = \"rt\"\nextra = 1\n";
  write_config(current);
  EXPECT_TRUE(migrate().empty());
  EXPECT_EQ(test::read_file(config_path()), current);
}

TEST_F(AccountFilesTest, ADamagedFileIsLoggedAtStartAndLeftAlone) {
  // Well-formed TOML with a value of the wrong type, so the refusal comes from the record's rules
  // and not from the syntax.
  write_config("config_schema_version = \"2\"\n");
  test::LogCapture logs;
  EXPECT_TRUE(migrate().empty());
  ASSERT_FALSE(files_.load_local_config());
  // The upgrade only logs the damage and returns; whoever loads the file later gets the error
  // itself.
  EXPECT_TRUE(files_.load_local_config().error().text().starts_with("io error: "));
  bool logged = false;
  for (const auto& e : logs.events()) logged |= e.message.starts_with("schema migration error (non-fatal): io error: ");
  EXPECT_TRUE(logged);
  EXPECT_EQ(test::read_file(config_path()), "config_schema_version = \"2\"\n");
}

TEST_F(AccountFilesTest, StoringAndClearingTokens) {
  write_config("config_schema_version = 2\ndevice_id = \"dev\"\nrefresh_token = \"rt-old\"\nunknown = true\n");
  const auto expiry = at("2026-03-01T13:30:05Z");
  // No refresh token given means keep the stored one: "rt-old" stays beside the new access token.
  ASSERT_TRUE(files_.persist_oauth_tokens("at-1", std::nullopt, expiry));
  EXPECT_EQ(load(), (LocalConfig{2, "dev", "at-1", "rt-old", expiry}));
  // The key the record does not know is gone after the save.
  EXPECT_EQ(test::read_file(config_path()).find("unknown"), std::string::npos);

  // The expiry follows the other rule: none given clears the stored one, since it belonged to the
  // access token just replaced.
  ASSERT_TRUE(files_.persist_oauth_tokens("at-2", "rt-2", std::nullopt));
  EXPECT_EQ(load(), (LocalConfig{2, "dev", "at-2", "rt-2", std::nullopt}));

  // Puts an expiry back, so that the two clearing steps can show that they leave it alone.
  ASSERT_TRUE(files_.persist_oauth_tokens("at-3", std::nullopt, expiry));
  ASSERT_TRUE(files_.clear_auth_token());
  EXPECT_EQ(load(), (LocalConfig{2, "dev", std::nullopt, "rt-2", expiry}));
  ASSERT_TRUE(files_.clear_refresh_token());
  EXPECT_EQ(load(), (LocalConfig{2, "dev", std::nullopt, std::nullopt, expiry}));
}

TEST_F(AccountFilesTest, DeviceResetGivesANewIdentityAndDropsTheAccount) {
  ASSERT_TRUE(files_.persist_oauth_tokens("at", "rt", std::nullopt));
  ASSERT_TRUE(files_.save_practitioner_profile({"p-1", "Claire", "Martin", "c@example.org"}));
  ASSERT_TRUE(files_.reset_device_identity());
  const LocalConfig first = load();
  ASSERT_TRUE(first.device_id);
  // The length of a UUID in its hyphenated form: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(first.device_id->size(), 36u);
  EXPECT_FALSE(first.auth_token);
  EXPECT_FALSE(first.refresh_token);
  EXPECT_FALSE(std::filesystem::exists(folder() / "practitioner.json"));
  ASSERT_TRUE(files_.reset_device_identity());
  // A reset replaces an identity that is already there, it does not merely fill in a missing one.
  EXPECT_NE(load().device_id, first.device_id);
}

TEST_F(AccountFilesTest, FilesAreOwnerOnlyInAnOwnerOnlyFolder) {
  // The folder is made beforehand and set to 0755 explicitly, whatever the umask, so the saves
  // have to tighten an existing folder and not just create a new one correctly.
  std::filesystem::create_directories(folder());
  ::chmod(folder().c_str(), 0755);
  ASSERT_TRUE(files_.persist_oauth_tokens("at", "rt", std::nullopt));
  ASSERT_TRUE(files_.save_auth_pending({"s", "v", at("2026-03-01T13:30:05Z")}));
  ASSERT_TRUE(files_.save_practitioner_profile({"p-1", "Claire", "Martin", "c@example.org"}));
  struct stat st {};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type, which st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* name : {"config.toml", "auth_pending.json", "practitioner.json"}) {
    ASSERT_EQ(::stat((folder() / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

// Token stores and device resets from many threads at once: every reset's
// identity and every store's token survive in the order they took the lock
// (a lost update would leave a device or a token of an earlier writer).
TEST_F(AccountFilesTest, ConcurrentReadChangeWritesNeverUndoEachOther) {
  ASSERT_TRUE(files_.reset_device_identity());
  std::atomic<int> resets{0};
  std::vector<std::thread> threads;
  // Even threads store tokens and odd ones write device ids, ten times each: 40 stores against 40
  // identities, all in the same file.
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run; the rest
    // may be captured by reference, as the threads are joined before the test ends.
    threads.emplace_back([&, i] {
      for (int n = 0; n < 10; ++n) {
        if (i % 2 == 0) {
          ASSERT_TRUE(files_.persist_oauth_tokens("at-" + std::to_string(i) + "-" + std::to_string(n), "rt", {}));
        } else {
          // The number is drawn inside the change callback, so numbering and saving belong to one
          // update. Drawn beforehand, number 5 could be saved after number 6 and the check below
          // would fail without any lost update.
          ASSERT_TRUE(files_.update_local_config(
              [&](LocalConfig& c) { c.device_id = "dev-" + std::to_string(resets.fetch_add(1)); }));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // The last identity given out is the one stored: no store put an older
  // one back.
  EXPECT_EQ(load().device_id, "dev-" + std::to_string(resets.load() - 1));
  // The same check from the other side: no identity write dropped the tokens.
  EXPECT_TRUE(load().auth_token);
}

TEST(AuthPendingForm, PrettyJsonWithTheShortestExactFraction) {
  const auth_http::AuthPending p{"S", "V", at("2026-03-01T13:30:05Z")};
  EXPECT_EQ(auth_http::auth_pending_to_json(p),
            "{\n  \"state\": \"S\",\n  \"code_verifier\": \"V\",\n  \"created_at\": \"2026-03-01T13:30:05Z\"\n}");
  // A whole second is written without a fraction, .12 is filled up to three digits as .120.
  EXPECT_NE(
      auth_http::auth_pending_to_json({"S", "V", at("2026-03-01T13:30:05.12Z")}).find("\"2026-03-01T13:30:05.120Z\""),
      std::string::npos);
  // The order of the keys does not matter, an unknown key is ignored, and 14:30:05 at +01:00
  // equals 13:30:05 in UTC.
  auto read = auth_http::auth_pending_from_json(
      R"({"created_at":"2026-03-01T14:30:05+01:00","code_verifier":"V","state":"S","x":1})");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, p);
  EXPECT_FALSE(auth_http::auth_pending_from_json(R"({"state":"S","code_verifier":"V"})"));
  // A key given twice refuses the whole text; neither of the two states is picked.
  EXPECT_FALSE(auth_http::auth_pending_from_json(
      R"({"state":"S","state":"T","code_verifier":"V","created_at":"2026-03-01T13:30:05Z"})"));
}

TEST_F(AccountFilesTest, AMissingPendingLoginIsAnExpiredFlowAndABrokenOneAnIoError) {
  EXPECT_EQ(files_.load_auth_pending().error(), auth_http::AuthError::expired_flow());
  // The failed load above is not relied on to create the folder.
  std::filesystem::create_directories(folder());
  test::write_file(folder() / "auth_pending.json", "{");
  EXPECT_TRUE(files_.load_auth_pending().error().text().starts_with("io error: "));
}

TEST(AccountFilesUnavailable, EveryOperationSaysTheConfigurationIsUnavailable) {
  // The resolver finds no folder. Construction still succeeds, and the failure shows when an
  // operation is called.
  AccountFiles files(AccountFiles::FolderResolver([] { return std::optional<std::filesystem::path>(); }));
  EXPECT_EQ(files.load_local_config().error().text(), "configuration unavailable");
  // This one fails with the bare text, whereas the loads give an error object whose text() is
  // compared.
  EXPECT_EQ(files.persist_oauth_tokens("at", {}, {}).error(), "configuration unavailable");
  EXPECT_EQ(files.load_auth_pending().error().text(), "configuration unavailable");
  EXPECT_EQ(files.load_practitioner_profile().error().text(), "configuration unavailable");
}
