// The start of the unlocked session's services: the fixed order of the
// steps, what each parks in the state, the rejections, and that a service not
// built yet is skipped without a trace.
#include "runtime/session_start.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "recorder.h"
#include "runtime/session.h"
#include "services/backup/key_derivation.h"
#include "services/backup/remote_client.h"
#include "support/filled_key.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace tolvarin;
using test::Recorder;
using ::testing::ElementsAre;

namespace {

using test::key_of;

// Stands in for a worker handle of type Base. The stop request and the destruction are recorded as
// separate entries, so a test can tell a worker that was told to stop from one that was merely let
// go. The recorder is held by reference and is written to from the destructor, so it has to
// outlive the fake.
template <class Base>
struct FakeWorker final : Base {
  FakeWorker(Recorder& r, std::string n) : rec(r), name(std::move(n)) {}
  ~FakeWorker() override { rec.record(name + ".drop"); }
  void stop() override { rec.record(name + ".stop"); }
  Recorder& rec;
  std::string name;
};

// Adds nothing to its base: the tests need just a non-null index, because the fake search worker
// records whether it was handed one.
struct FakeIndex final : ai::SearchIndex {};

// Swallows emitted events; the tests here look at calls, logs and state instead.
struct NoHandle final : app::AppHandle {
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
};

// Member order matters here. The environment overrides and make_state() read dir in their
// initialisers, so dir has to come first. Destruction runs in reverse, so the state and the fake
// workers parked in it go before rec, which their destructors still write to.
struct SessionStart : ::testing::Test {
  test::TempDir dir;
  test::ScopedEnv appdata{"APPDATA", dir.path().string()};
  // The backup work directory is expected at dir / "tolvarin-backup", so the temp location has to
  // point into the test's own directory as well.
  test::ScopedEnv tmp{"TMPDIR", dir.path().string()};
  // Unset, so that a value from the machine running the tests cannot replace the built-in backup
  // address that the first test expects.
  test::ScopedEnv backup_url{"BACKUP_SERVICE_URL", std::nullopt};
  // Before the state: the fake workers the state holds record their end here.
  Recorder rec;
  std::shared_ptr<app::AppState> state = make_state();
  std::shared_ptr<app::AppHandle> app = std::make_shared<NoHandle>();
  // The fake start functions leave what they were given, or the receiving end of the channel they
  // made, in these three members. Another start overwrites them, so a test that still needs the
  // earlier receivers has to move them out first.
  std::shared_ptr<backup::BackupWorkerContext> backup_context;
  util::Receiver<backup::BackupWorkerCommand> backup_rx;
  util::Receiver<calendar_sync::CalendarSyncMessage> calendar_rx;

  // Builds a state as it is right after an unlock: the database slot is filled but no service is
  // running yet. The pool is null, which is enough here because the fakes ignore the pool they are
  // passed.
  std::shared_ptr<app::AppState> make_state() {
    app::AppStateInit init;
    init.db_path = dir / "quenterra.db3";
    init.keys_dir = dir / "keys";
    auto s = std::make_shared<app::AppState>(std::move(init));
    // 0x42 fills the master key. The first test derives the expected backup key from the same
    // value, so the two have to change together.
    s->database.store(db::DatabaseHandle{s->db_path, nullptr, key_of(0x42)});
    return s;
  }

  // Every service, recording its calls.
  app::SessionServices recording_services() {
    // The lambdas capture this, so the returned services must not be used after the fixture is
    // gone. A test that wants one step to fail takes this set and overwrites that one function.
    // Since generate writes both key files itself, write_public is left unset.
    app::SessionServices s;
    s.open_search_index =
        [this](const db::PoolHandle&,
               const std::filesystem::path& path) -> std::expected<std::shared_ptr<ai::SearchIndex>, std::string> {
      // Records the last path component alone, because the directory in front of it is a temporary
      // one that the expected entries could not spell out.
      rec.record("open_search_index " + path.filename().string());
      return std::make_shared<FakeIndex>();
    };
    s.rebuild_vector_index = [this](const ai::VectorIndex&, const db::PoolHandle&) -> std::expected<void, std::string> {
      rec.record("rebuild_vector_index");
      return {};
    };
    // The last parameter, the callback that accepts an embedding provider, is ignored, so this
    // fake reports no provider back.
    s.embedding_worker.start = [this](const db::PoolHandle&, const ai::VectorIndex&, std::shared_ptr<app::AppHandle>,
                                      const std::filesystem::path&, const std::filesystem::path& models,
                                      std::function<void(std::shared_ptr<ai::EmbeddingProvider>)>) {
      rec.record("embedding.start " + models.filename().string());
      return std::make_shared<FakeWorker<ai::EmbeddingWorkerHandle>>(rec, "embedding");
    };
    s.embedding_worker.enqueue_rebuild_all = [this](ai::EmbeddingWorkerHandle&) -> std::expected<void, std::string> {
      rec.record("embedding.rebuild_all");
      return {};
    };
    s.search_worker.start = [this](const db::PoolHandle&, std::shared_ptr<ai::SearchIndex> index) {
      // The two wordings let a test see that the index opened in the first step was really handed
      // on to this worker.
      rec.record(index ? "search.start with index" : "search.start without index");
      return std::make_shared<FakeWorker<ai::SearchWorkerHandle>>(rec, "search");
    };
    s.search_worker.enqueue_rebuild_all = [this](ai::SearchWorkerHandle&) -> std::expected<void, std::string> {
      rec.record("search.rebuild_all");
      return {};
    };
    s.start_backup_worker = [this](std::shared_ptr<app::AppHandle>, app::AppState&,
                                   std::shared_ptr<backup::BackupWorkerContext> c) {
      rec.record("backup.start");
      backup_context = c;
      // The sender goes into the handle that the state will own, while the receiver stays in the
      // fixture. A test can therefore read the commands sent to the worker without any thread
      // running.
      auto [tx, rx] = util::make_channel<backup::BackupWorkerCommand>(backup::kBackupCommandCapacity);
      backup_rx = std::move(rx);
      return backup::BackupWorkerHandle{std::move(tx)};
    };
    s.signing_keys.generate = [this](const std::filesystem::path& keys,
                                     std::string_view transport) -> std::expected<void, std::string> {
      // Records the length of the transport text, not the text itself.
      rec.record("signing.generate " + std::to_string(transport.size()));
      std::filesystem::create_directories(keys);
      test::write_file(keys / "practitioner_signing.pub", "pub");
      // This content is what the fake decrypt accepts, so a pair made here opens in the step that
      // follows.
      test::write_file(keys / "practitioner_signing.key", "sealed seed");
      return {};
    };
    // Decides by the file's content: "sealed seed" yields a pair, anything else an error. The
    // content is part of the entry, so "signing.decrypt damaged" followed by "signing.decrypt
    // sealed seed" shows a failed attempt and then one on the replaced file.
    s.signing_keys.decrypt = [this](std::span<const std::uint8_t> file,
                                    std::string_view) -> std::expected<backup::SigningKeyPair, std::string> {
      rec.record("signing.decrypt " + std::string(file.begin(), file.end()));
      if (std::string(file.begin(), file.end()) != "sealed seed")
        return std::unexpected(std::string("invalid seed length"));
      // The tests look for these values again further on: 0x5a as the transport's signing key and
      // "0a1b2c" as the kid field of the log line.
      backup::SigningKeyPair pair{key_of(0x5a), {}, "0a1b2c"};
      pair.verifying_key.fill(7);
      return pair;
    };
    s.start_calendar_sync_worker = [this](const db::PoolHandle&, const std::string& portal, const std::string& api,
                                          std::shared_ptr<app::AppHandle>,
                                          std::shared_ptr<const auth_http::AuthHttpClient>) {
      rec.record("calendar.start " + portal + " " + api);
      auto [tx, rx] = util::make_channel<calendar_sync::CalendarSyncMessage>(calendar_sync::kTriggerCapacity);
      calendar_rx = std::move(rx);
      return calendar_sync::CalendarSyncHandle{std::move(tx), std::make_shared<std::atomic<bool>>(true)};
    };
    return s;
  }

  std::vector<std::string> messages(const test::LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& e : logs.events()) out.push_back(e.message);
    return out;
  }
};

}  // namespace

// Runs one complete start against the fakes and checks it from four sides: the calls, the log
// lines, the filled slots and the context given to the backup worker. A second start on the same
// state then shows what is replaced and what is reused.
TEST_F(SessionStart, RunsEveryServiceInItsFixedOrderAndParksEachOne) {
  test::LogCapture logs;
  auto services = recording_services();
  ASSERT_TRUE(app::start_session_services(app, *state, "req-1", services).has_value());

  // ElementsAre fixes both order and number, so an added, missing or moved call fails. The keys
  // directory does not exist yet, which is why generate comes before decrypt.
  EXPECT_THAT(rec.entries(),
              ElementsAre("open_search_index quenterra.db3", "rebuild_vector_index", "embedding.start models",
                          "embedding.rebuild_all", "search.start with index", "search.rebuild_all", "backup.start",
                          "signing.generate 64", "signing.decrypt sealed seed", "calendar.start  "));
  // The success line of the unlock stands after the search worker and before the backup worker, so
  // the order of log lines is fixed across that boundary too.
  EXPECT_THAT(messages(logs),
              ElementsAre("embedding worker started, RebuildAll enqueued", "embedding worker stored in app state",
                          "starting search index worker", "enqueuing search RebuildAll event",
                          "search index worker started, RebuildAll enqueued", "search index worker stored in app state",
                          "unlock_database succeeded", "backup worker started", "no signing keypair found, generating",
                          "signing key loaded", "crypto transport initialized", "calendar sync worker started"));
  EXPECT_EQ(logs.with_message("unlock_database succeeded")[0].field("request_id"), "req-1");
  EXPECT_EQ(logs.with_message("signing key loaded")[0].field("kid"), "0a1b2c");

  EXPECT_FALSE(state->search_index.empty());
  EXPECT_FALSE(state->embedding_worker.empty());
  EXPECT_FALSE(state->search_worker.empty());
  EXPECT_FALSE(state->backup_worker.empty());
  EXPECT_FALSE(state->calendar_sync_worker.empty());
  EXPECT_EQ(state->crypto_transport->signing_key(), key_of(0x5a));

  // The backup worker's context.
  ASSERT_NE(backup_context, nullptr);
  // The expected key is derived afresh from the master key, salt included. The comparison can hold
  // only because the salt follows from the master key and is not drawn at random.
  const util::Key32 master = key_of(0x42);
  EXPECT_EQ(backup_context->backup_key,
            *backup::derive_backup_key_from_salt(master, backup::derive_backup_salt(master)));
  EXPECT_EQ(backup_context->db_dir, dir.path());
  // The metadata file sits beside the database, with ".bkm" appended to the full file name rather
  // than replacing the extension.
  EXPECT_EQ(backup_context->metadata_path, dir / "quenterra.db3.bkm");
  EXPECT_EQ(backup_context->work_dir, dir / "tolvarin-backup");
  EXPECT_TRUE(std::filesystem::is_directory(backup_context->work_dir));
  EXPECT_EQ(backup_context->service_url, backup::kBuiltinBackupServiceBase);

  // A second start keeps one worker of each kind: the earlier ones go.
  rec.record("second start");
  ASSERT_TRUE(app::start_session_services(app, *state, "req-2", services).has_value());
  EXPECT_TRUE(rec.contains("embedding.drop"));
  EXPECT_TRUE(rec.contains("search.drop"));
  const auto entries = rec.entries();
  // The count stays at 1 over both starts: the second finds the files written by the first and
  // opens them instead of making a new pair.
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "signing.generate 64"), 1);
}

TEST_F(SessionStart, ASecondStartStopsTheWorkersOfTheFirst) {
  auto services = recording_services();
  ASSERT_TRUE(app::start_session_services(app, *state, "req-1", services).has_value());
  // Both receivers are moved out before the second start, because its fakes assign new ones to the
  // same members and the Shutdown messages for the first workers would be lost with the old ones.
  auto first_calendar = std::move(calendar_rx);
  auto first_backup = std::move(backup_rx);
  ASSERT_TRUE(app::start_session_services(app, *state, "req-2", services).has_value());
  // Left running, they would go on for a session that no longer exists.
  EXPECT_TRUE(rec.contains("embedding.stop"));
  EXPECT_TRUE(rec.contains("search.stop"));
  EXPECT_EQ(first_calendar.try_recv(), calendar_sync::CalendarSyncMessage::Shutdown);
  EXPECT_EQ(first_backup.try_recv(), backup::BackupWorkerCommand::Shutdown);
  // The new ones are parked and running.
  EXPECT_EQ(calendar_rx.try_recv(), std::nullopt);
  EXPECT_FALSE(state->calendar_sync_worker.empty());
}

// In a default SessionServices the functions are all empty. The start still succeeds, and it
// leaves no work directory behind either, so that directory is not created when there is no backup
// worker to use it.
TEST_F(SessionStart, WithNoServiceBuiltOnlyTheUnlockIsLogged) {
  test::LogCapture logs;
  ASSERT_TRUE(app::start_session_services(app, *state, "req-1", app::SessionServices{}).has_value());
  EXPECT_THAT(messages(logs), ElementsAre("unlock_database succeeded"));
  EXPECT_TRUE(state->search_index.empty());
  EXPECT_TRUE(state->backup_worker.empty());
  EXPECT_TRUE(state->calendar_sync_worker.empty());
  EXPECT_FALSE(state->crypto_transport->signing_key().has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "tolvarin-backup"));
}

// A missing service is skipped silently at the start, so a function left out of the default set
// would show up in no other way than through a check like this one.
TEST(SessionServicesOfThisBuild, HoldEveryService) {
  const auto& built = app::default_session_services();
  EXPECT_TRUE(built.start_backup_worker);
  EXPECT_TRUE(built.open_search_index);
  EXPECT_TRUE(built.embedding_worker.start);
  EXPECT_TRUE(built.signing_keys.generate);
  EXPECT_TRUE(built.signing_keys.decrypt);
  EXPECT_TRUE(built.signing_keys.write_public);
  EXPECT_TRUE(built.start_calendar_sync_worker);
}

// Covers a failure in each of the first two steps. The error text is passed on unchanged and the
// database stays in its slot, so a caller that gets an error still has a state with an open
// database.
TEST_F(SessionStart, AnIndexThatCannotBeOpenedOrBuiltRejectsTheUnlock) {
  auto services = recording_services();
  services.open_search_index =
      [](const db::PoolHandle&,
         const std::filesystem::path&) -> std::expected<std::shared_ptr<ai::SearchIndex>, std::string> {
    return std::unexpected(std::string("io error: permission denied"));
  };
  EXPECT_EQ(app::start_session_services(app, *state, "r", services),
            std::unexpected(std::string("io error: permission denied")));
  EXPECT_FALSE(state->database.empty());
  EXPECT_TRUE(rec.entries().empty());

  // Starts again from the full set, so that opening works and the failure moves on to the rebuild.
  services = recording_services();
  services.rebuild_vector_index = [](const ai::VectorIndex&,
                                     const db::PoolHandle&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("index error: bad dimension"));
  };
  EXPECT_EQ(app::start_session_services(app, *state, "r", services),
            std::unexpected(std::string("index error: bad dimension")));
  EXPECT_FALSE(state->database.empty());
  // The index was parked before the rebuild failed and is not taken out again: an error ends the
  // start but does not undo the steps already done.
  EXPECT_FALSE(state->search_index.empty());
  EXPECT_TRUE(state->embedding_worker.empty());
}

// The worker has started by the time its queue refuses the rebuild, so it stays parked and the
// start goes on; the refusal shows up as a single log line.
TEST_F(SessionStart, AQueueThatRefusesTheRebuildIsOnlyAWarning) {
  test::LogCapture logs;
  auto services = recording_services();
  services.embedding_worker.enqueue_rebuild_all = [](ai::EmbeddingWorkerHandle&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("embedding queue send failed: closed"));
  };
  ASSERT_TRUE(app::start_session_services(app, *state, "r", services).has_value());
  auto warned = logs.with_message("failed to notify embedding worker at startup — worker channel may be closed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "startup");
  EXPECT_FALSE(state->embedding_worker.empty());
}

TEST_F(SessionStart, ALockBetweenTheStepsRejectsWithTheTextOfTheStepReached) {
  // Before the first step.
  (void)state->database.take();
  EXPECT_EQ(app::start_session_services(app, *state, "r", recording_services()),
            std::unexpected(std::string("database not initialized after unlock")));

  // Between the full-text worker and the backup.
  state = make_state();
  auto services = recording_services();
  // Keeps a copy of the recording function, since the next statement replaces the member. Calling
  // the member from inside the new lambda would make it call itself.
  auto start_search = services.search_worker.start;
  services.search_worker.start = [&, start_search](const db::PoolHandle& db, std::shared_ptr<ai::SearchIndex> i) {
    // Tears the session down in the middle of the start and then returns a worker as usual. The
    // next step that needs the database finds the slot empty and rejects with its own text, which
    // differs from the one above.
    app::teardown_unlocked_session(*state);
    return start_search(db, std::move(i));
  };
  EXPECT_EQ(app::start_session_services(app, *state, "r", services),
            std::unexpected(std::string("db unavailable after unlock")));
  EXPECT_FALSE(rec.contains("backup.start"));
}

// With both files present the start tries to open them first. "damaged" fails to decrypt, which
// leads to the warning, a new pair and a second decrypt that succeeds. IsSupersetOf checks that
// these calls happened, not their order.
TEST_F(SessionStart, ASigningKeyFileThatDoesNotOpenIsReplacedByANewPair) {
  test::LogCapture logs;
  std::filesystem::create_directories(dir / "keys");
  test::write_file(dir / "keys" / "practitioner_signing.pub", "pub");
  test::write_file(dir / "keys" / "practitioner_signing.key", "damaged");
  ASSERT_TRUE(app::start_session_services(app, *state, "r", recording_services()).has_value());
  EXPECT_THAT(rec.entries(), ::testing::IsSupersetOf(
                                 {"signing.decrypt damaged", "signing.generate 64", "signing.decrypt sealed seed"}));
  auto warned = logs.with_message("signing key unreadable, generating a new pair");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error"), "invalid seed length");
  EXPECT_TRUE(logs.contains("signing key loaded"));
  EXPECT_EQ(state->crypto_transport->signing_key(), key_of(0x5a));
  EXPECT_TRUE(rec.contains("calendar.start  "));
}

// A failure to make keys does not reject the unlock. The transport still reports itself
// initialized, so that log line alone does not mean a signing key is present.
TEST_F(SessionStart, SigningKeysThatCannotBeMadeLeaveTheKeyPlacesAsTheyWere) {
  test::LogCapture logs;
  auto services = recording_services();
  services.signing_keys.generate = [](const std::filesystem::path&,
                                      std::string_view) -> std::expected<void, std::string> {
    return std::unexpected(std::string("key storage error: create keys dir: Permission denied"));
  };
  ASSERT_TRUE(app::start_session_services(app, *state, "r", services).has_value());
  EXPECT_FALSE(logs.contains("signing key loaded"));
  EXPECT_TRUE(logs.contains("crypto transport initialized"));
  EXPECT_FALSE(state->crypto_transport->signing_key().has_value());
}

// The key files of this build, through the unlock step.
class SigningKeyFiles : public SessionStart {
 protected:
  // Takes the real key functions and leaves the other services empty, so they are skipped and the
  // tests below work on real files with nothing else running.
  app::SessionServices key_services() {
    app::SessionServices s;
    s.signing_keys = app::default_session_services().signing_keys;
    return s;
  }
  std::filesystem::path key_file() const { return dir / "keys" / "practitioner_signing.key"; }
  std::filesystem::path pub_file() const { return dir / "keys" / "practitioner_signing.pub"; }
  std::optional<backup::VerifyingKey> unlock_and_read_key() {
    // Clears the keys of an earlier start first; otherwise a start that loaded nothing would still
    // return the old key and the comparisons would pass wrongly.
    state->crypto_transport->zeroize();
    EXPECT_TRUE(app::start_session_services(app, *state, "r", key_services()).has_value());
    return state->crypto_transport->verifying_key();
  }
};

TEST_F(SigningKeyFiles, AreMadeOnceWithOwnerOnlyModeAndReusedAtEveryUnlock) {
  auto first = unlock_and_read_key();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::filesystem::file_size(key_file()), 76u);
  // The public file holds the bytes of the verifying key as they are, with no encoding around
  // them.
  EXPECT_EQ(test::read_file(pub_file()), std::string(first->begin(), first->end()));
  for (const auto& file : {key_file(), pub_file()}) {
    // Masking with perms::all and comparing for equality means that an extra bit for group or
    // others fails, as does a missing owner bit.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << file;
  }
  EXPECT_EQ(unlock_and_read_key(), first);
}

TEST_F(SigningKeyFiles, AMissingPublicFileIsRebuiltFromTheSeedKeepingTheRegisteredKey) {
  auto first = unlock_and_read_key();
  ASSERT_TRUE(first);
  const std::string sealed = test::read_file(key_file());
  std::filesystem::remove(pub_file());
  EXPECT_EQ(unlock_and_read_key(), first);
  // Unchanged bytes in the sealed file show that the public half was restored from the existing
  // seed and that no new pair was written.
  EXPECT_EQ(test::read_file(key_file()), sealed);
  EXPECT_EQ(test::read_file(pub_file()), std::string(first->begin(), first->end()));
}

TEST_F(SigningKeyFiles, ATornOrMissingKeyFileGetsANewPair) {
  auto first = unlock_and_read_key();
  ASSERT_TRUE(first);
  // Cuts the 76-byte file to its first 40 bytes, as an interrupted write might leave it.
  test::write_file(key_file(), test::read_file(key_file()).substr(0, 40));
  auto second = unlock_and_read_key();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(std::filesystem::file_size(key_file()), 76u);
  EXPECT_EQ(test::read_file(pub_file()), std::string(second->begin(), second->end()));

  // The public file stays behind. It cannot give back the private seed, so a new pair is due, and
  // the third key has to differ from the second.
  std::filesystem::remove(key_file());
  auto third = unlock_and_read_key();
  ASSERT_TRUE(third);
  EXPECT_NE(third, second);
}

TEST_F(SigningKeyFiles, AKeySealedUnderAnotherMasterKeyIsReplaced) {
  auto first = unlock_and_read_key();
  ASSERT_TRUE(first);
  // The database of another installation (a restore) brings another key.
  state->database.store(db::DatabaseHandle{state->db_path, nullptr, key_of(0x17)});
  auto second = unlock_and_read_key();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
}

TEST_F(SessionStart, TheBackupWorkerUsesTheAddressOfTheRemoteBackups) {
  // Overrides the unset variable of the fixture for this test; the address has to arrive in the
  // worker's context exactly as given.
  test::ScopedEnv url("BACKUP_SERVICE_URL", "http://127.0.0.1:9/backup");
  ASSERT_TRUE(app::start_session_services(app, *state, "r", recording_services()).has_value());
  EXPECT_EQ(backup_context->service_url, "http://127.0.0.1:9/backup");
}
