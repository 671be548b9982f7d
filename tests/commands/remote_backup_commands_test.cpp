// Backups on the backup service through the real command table, against the
// account and backup-service stand-ins (which check every signature): the
// push, the list and the restore of a snapshot compared row by row, the
// recovery on a computer without a database, refused requests, broken
// uploads and completions, pruning, and the push after a managed run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "database/pool.h"
#include "lifecycle_fixture.h"
#include "runtime/remote_backup.h"
#include "runtime/session.h"
#include "services/ai/session_workers.h"
#include "services/backup/artifact.h"
#include "services/backup/remote_auth.h"
#include "services/backup/remote_client.h"
#include "standins/account_standin.h"
#include "standins/backup_service_standin.h"
#include "support/account_user.h"
#include "support/log_capture.h"
#include "support/practice_data.h"
#include "util/base64.h"
#include "util/ed25519.h"
#include "util/http_client.h"
#include "util/random.h"
#include "util/sha256.h"

namespace tolvarin::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kRemoteBackupPassword = "Premier-Mot-De-Passe-2026";

// A payload without a state is read as an empty text, so it matches none of the states asked for
// and does not throw.
bool has_state(const nlohmann::ordered_json& p, const char* state) { return p.value("state", "") == state; }

// The maker's services on this machine, with the core pointed at them.
struct CloudServices {
  CloudServices() {
    EXPECT_TRUE(account.start());
    account.add_user({kAccountEmail, kAccountPassword});
    EXPECT_TRUE(backup.start());
    for (const auto& [name, value] : account.environment()) env.push_back(std::make_unique<ScopedEnv>(name, value));
    env.push_back(std::make_unique<ScopedEnv>("BACKUP_SERVICE_URL", backup.base_url()));
  }
  // A state signed in with its own account files in `folder`.
  std::function<void(app::AppStateInit&)> signed_state(fs::path folder) {
    return [this, folder](app::AppStateInit& init) {
      init.api_base_url = account.base_url();
      init.account =
          std::make_shared<auth_http::Account>(auth_http::ServiceEndpoints{account.base_url(), account.base_url()},
                                               "0.3.2", std::make_shared<auth_http::AccountFiles>(folder), nullptr);
    };
  }
  std::string license_sub() const { return standins::account_subject(kAccountEmail); }
  // Keeps the order in which the server lists the requests, on which the pruning test relies when
  // it looks at the first and the last deletion.
  std::vector<standins::RecordedRequest> requests_to(std::string_view prefix) {
    std::vector<standins::RecordedRequest> out;
    for (auto& r : backup.server().requests()) {
      if (r.path.starts_with(prefix)) out.push_back(std::move(r));
    }
    return out;
  }

  standins::AccountStandin account;
  standins::BackupServiceStandin backup{account};
  std::vector<std::unique_ptr<ScopedEnv>> env;
};

void sign_in(CommandHarness& h) {
  // A failed ASSERT here leaves only this helper: the test that called it goes on, with the
  // failure recorded.
  ASSERT_EQ(shown(h.call("login_with_password", {{"email", kAccountEmail}, {"password", kAccountPassword}})), "null");
}

// Every row of every table but the backup register and the search index's
// bookkeeping, which each installation's own runs and workers write.
std::string practice_difference(CommandHarness& a, CommandHarness& b) {
  auto da = a.open_database();
  // The variable db does not hide the namespace in the calls below, because a name before :: is
  // looked up among namespaces and types only.
  auto db = b.open_database();
  auto ca = db::pooled_connection(da);
  auto cb = db::pooled_connection(db);
  // The rows are really deleted, in both databases, so the comparison changes what it compares.
  // Two calls in a row are fine, but a test that needs the backup register must read it first.
  for (auto* c : {&ca->get(), &cb->get()}) {
    EXPECT_TRUE(c->execute("DELETE FROM backup_records").has_value());
    EXPECT_TRUE(c->execute("DELETE FROM search_index_meta").has_value());
  }
  // An empty text means no difference was found, which is what the tests compare with.
  return first_difference(ca->get(), cb->get());
}

// Bases are built from left to right and destroyed in reverse. The services are therefore running
// before the harness's state is built with their addresses, and they outlast it.
class RemoteBackups : public ::testing::Test, protected TempFolders, protected CloudServices, public CommandHarness {
 protected:
  RemoteBackups() : CommandHarness(dir.path() / "data" / "quenterra.db3", signed_state(dir.path() / "account")) {}
  ~RemoteBackups() override {
    // Done in the destructor's body, while the harness, the services and the folders still exist.
    // The session ends first, then the note workers get up to ten seconds to finish.
    app::teardown_unlocked_session(*state);
    (void)ai::RunningNoteWorker::wait_until_none_for_tests(std::chrono::seconds(10));
  }

  void SetUp() override {
    create_and_unlock(kRemoteBackupPassword);
    // Unlocking starts a managed run of its own. It is waited for before the practice is filled
    // and the account signed in, so it cannot mix with the runs the tests trigger.
    wait_for_run();
    auto db = open_database();
    auto conn = db::pooled_connection(db);
    fill_practice(conn->get(), {3, 20, 60});
    write_invoice_files(dir / "invoices", 3);
    sign_in(*this);
    // Forgets the requests made so far, so the counts in the tests start from zero.
    backup.server().reset();
  }

  // Finds the first "running" event from index `from` on, then the first "idle" or "error" after
  // it, and returns that last payload, or an empty value if either never came. Take `from` from
  // event_count() before triggering a run: with the default 0, the events of an earlier run would
  // be found instead.
  nlohmann::ordered_json wait_for_run(std::size_t from = 0, CommandHarness* h = nullptr) {
    if (h == nullptr) h = this;
    auto running = h->handle->wait_for_event(
        "backup://status", [](const auto& p) { return has_state(p, "running"); }, from);
    EXPECT_TRUE(running.has_value()) << "no managed run started";
    if (!running) return {};
    // Starts just past the "running" event: if that one had index 4, the search begins at 5, so an
    // "idle" from before the run cannot pass for its end.
    auto end = h->handle->wait_for_event(
        "backup://status", [](const auto& p) { return has_state(p, "idle") || has_state(p, "error"); }, *running + 1);
    EXPECT_TRUE(end.has_value());
    // The payloads are shared with the threads that emit events, so they are read under the
    // handle's mutex.
    std::lock_guard lock(h->handle->mutex);
    return end ? h->handle->payloads[*end] : nlohmann::ordered_json{};
  }

  // Returns the new snapshot's id, or an empty text if the push failed, which the callers check
  // for.
  std::string push() {
    auto pushed = call("create_remote_backup");
    EXPECT_TRUE(pushed.has_value()) << shown(pushed);
    return pushed ? pushed->at("snapshot_id").get<std::string>() : std::string();
  }

  // Waits (up to 30 s) until the backup service has had `n` requests to paths
  // starting with `prefix`.
  bool wait_for_requests_to(std::string_view prefix, std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (requests_to(prefix).size() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::size_t completed_snapshots() {
    const auto all = backup.snapshots();
    // The service also lists snapshots that were begun and never completed, so its total would
    // count the failed pushes too.
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const auto& s) { return s.completed; }));
  }

  std::size_t managed_backup_files() {
    const fs::path folder = db_path.parent_path() / "backups";
    // The folder may not exist yet, and iterating over a missing one would throw.
    if (!fs::exists(folder)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }

  // No staging folder of a backup is left in the temporary folder.
  void expect_no_staging_folder() {
    for (const auto& e : fs::directory_iterator(dir.path())) {
      EXPECT_FALSE(e.path().filename().string().starts_with("tolvarin-backup-staging")) << e.path();
    }
  }
};

TEST_F(RemoteBackups, PushListAndRestoreRoundTripRowByRow) {
  const std::string id = push();
  ASSERT_FALSE(id.empty());
  // The map counts refusals by code. Comparing it whole with an empty one shows that the service
  // refused no request at all.
  EXPECT_EQ(backup.refusals(), (std::map<std::string, int>{}));
  // Signed requests carry no account header; the enrollment's carry the token.
  for (const auto& r : backup.server().requests()) {
    const bool bearer = r.path == "/keys/register";
    EXPECT_EQ(r.header("Authorization").has_value(), bearer) << r.method << " " << r.path;
  }
  auto listed = call("list_remote_backups");
  ASSERT_TRUE(listed.has_value()) << shown(listed);
  ASSERT_EQ(listed->size(), 1u);
  std::vector<std::string> members;
  for (const auto& [name, value] : (*listed)[0].items()) members.push_back(name);
  // The order of the names is checked too: the answers are ordered JSON and keep the order in
  // which the members were written.
  EXPECT_EQ(members, (std::vector<std::string>{"snapshot_id", "size_bytes", "sha256", "created_at"}));
  EXPECT_EQ((*listed)[0]["snapshot_id"], id);
  // The service holds exactly the bytes the digest names.
  auto stored = backup.object(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*listed)[0]["size_bytes"].get<std::uint64_t>(), stored->size());
  // The digest is computed again here from the bytes the service holds, so it does not rest on
  // what the push claimed.
  EXPECT_EQ((*listed)[0]["sha256"], util::sha256_hex(*stored));

  // Another computer brings the snapshot back with the account alone.
  TempDir other;
  // Points the per-user folder of either platform, APPDATA on Windows and HOME elsewhere, into the
  // second computer's directory. Both stay set until the test ends.
  ScopedEnv appdata("APPDATA", other.path().string());
  ScopedEnv home("HOME", other.path().string());
  CommandHarness fresh(other / "data" / "quenterra.db3", signed_state(other / "account"));
  EXPECT_EQ(shown(fresh.call("check_database_state")), "\"first_run\"");
  sign_in(fresh);
  auto recoverable = fresh.call("list_recoverable_backups");
  ASSERT_TRUE(recoverable.has_value()) << shown(recoverable);
  // The list offered before any database exists must be the same as the one the first computer
  // sees.
  EXPECT_EQ(*recoverable, *listed);
  EXPECT_EQ(
      shown(fresh.call("restore_from_cloud_onboarding", {{"snapshotId", id}, {"password", kRemoteBackupPassword}})),
      R"({"restored":true})");
  EXPECT_EQ(shown(fresh.call("check_database_state")), "\"ready\"");
  ASSERT_EQ(shown(fresh.call("unlock_database", {{"password", kRemoteBackupPassword}})), "null");
  EXPECT_EQ(practice_difference(*this, fresh), "");
  EXPECT_EQ(first_tree_difference(dir / "invoices", other / "invoices"), "");

  // Here the practice moves on, then the snapshot is put back over it.
  {
    // The block lets go of the handle and the connection before the restore replaces the database.
    auto db = open_database();
    auto conn = db::pooled_connection(db);
    ASSERT_TRUE(conn->get()
                    .execute("UPDATE patient SET first_name = 'Autre' WHERE id = (SELECT MIN(id) FROM patient)")
                    .has_value());
  }
  // Shows that the comparison notices the change; without this, the equality checked after the
  // restore would prove little.
  EXPECT_NE(practice_difference(*this, fresh), "");
  EXPECT_EQ(shown(call("restore_remote_backup", {{"snapshotId", id}, {"password", kRemoteBackupPassword}})),
            R"({"restored":true})");
  // A restore leaves the database locked, so the password is needed again before anything can be
  // read.
  EXPECT_TRUE(state->database.empty());
  ASSERT_EQ(shown(call("unlock_database", {{"password", kRemoteBackupPassword}})), "null");
  // The second computer was not touched by the update, so it serves as the reference for the
  // restored practice.
  EXPECT_EQ(practice_difference(*this, fresh), "");
  EXPECT_EQ(backup.refusals(), (std::map<std::string, int>{}));
}

TEST_F(RemoteBackups, TamperedOrReplayedRequestsAreRefused) {
  // The push also registers this device's key with the service, without which no signature below
  // could be accepted.
  ASSERT_FALSE(push().empty());
  const auto transport = state->crypto_transport;
  const std::string sub = license_sub();
  // This is the exact text that gets signed. The account in the query must agree with it, which
  // the case with another account breaks on purpose.
  const std::string payload = nlohmann::ordered_json{{"license_sub", sub}}.dump();
  util::HttpClient http;
  auto list = [&](const std::string& query) {
    auto answer = http.send({.method = "GET", .url = backup.base_url() + "/snapshots?" + query});
    EXPECT_TRUE(answer.has_value());
    // Status 0 stands for no answer at all, which no expected status can equal.
    return answer ? answer->status : 0L;
  };
  auto query = [&](const backup::SignedRequest& s, const std::string& account) {
    // Each value is encoded because a character such as + or & would otherwise change its meaning
    // inside a query.
    return "license_sub=" + backup::url_encode(account) + "&nonce=" + backup::url_encode(s.nonce) +
           "&timestamp=" + std::to_string(s.timestamp) + "&signature=" + backup::url_encode(s.signature);
  };
  // Every call draws a new nonce, so only the case that sends the same query twice can be taken
  // for a replay. The default time is evaluated at each call, not once when the lambda is made.
  auto signed_now = [&](const backup::CryptoTransport& t, std::uint64_t at = backup::unix_millis()) {
    auto s = backup::sign_request(t, util::random_array<16>(), payload, at);
    EXPECT_TRUE(s.has_value());
    return s.value_or(backup::SignedRequest{});
  };

  const auto good = signed_now(*transport);
  // This first use must succeed, because it is what turns the same query into a replay in the
  // table below.
  EXPECT_EQ(list(query(good, sub)), 200);

  // A key the service does not know for this account.
  backup::CryptoTransport stranger("unused");
  util::Key32 seed = util::random_secret<32>();
  // The pair is valid and signs correctly; it is only that the service has never been given its
  // public half.
  stranger.store(seed, *util::ed25519_public_key(seed));

  auto flipped = signed_now(*transport);
  // Whatever the eleventh character was, it becomes a different one, so the signature is sure to
  // change.
  flipped.signature[10] = flipped.signature[10] == 'A' ? 'B' : 'A';
  auto missing = signed_now(*transport);
  missing.signature.clear();
  struct Case {
    const char* what;
    std::string query;
    long status;
    const char* code;
  };
  // The requests are all signed while this table is built, then sent in order. In the last one
  // 600'000 milliseconds make the ten minutes.
  const std::vector<Case> cases = {
      {"the same request again", query(good, sub), 401, "REPLAYED_NONCE"},
      {"a changed signature", query(flipped, sub), 401, "INVALID_SIGNATURE"},
      {"another account in the query", query(signed_now(*transport), "acct-other"), 404, "KEY_NOT_FOUND"},
      {"no signature", query(missing, sub), 401, "MISSING_SIGNATURE"},
      {"a device key never registered", query(signed_now(stranger), sub), 401, "INVALID_SIGNATURE"},
      {"a timestamp ten minutes old", query(signed_now(*transport, backup::unix_millis() - 600'000), sub), 401,
       "STALE_TIMESTAMP"},
  };
  for (const auto& c : cases) {
    // The count is compared with its value just before the request, because INVALID_SIGNATURE is
    // expected twice in the table. Indexing the map gives 0 for a code not seen yet.
    const int before = backup.refusals()[c.code];
    EXPECT_EQ(list(c.query), c.status) << c.what;
    EXPECT_EQ(backup.refusals()[c.code], before + 1) << c.what;
  }

  // Through the client: refused at once, not retried.
  auto client = backup::backup_http_client(backup.base_url(), std::make_shared<backup::CryptoTransport>("unused"));
  // This transport was never given a key, so the call fails while signing.
  EXPECT_EQ(backup::list_snapshots(*client, sub).error(), "sign: signing key not available");
  // The empty deleter is needed because stranger lives on the stack and the pointer must not free
  // it. It is declared before the client, so it outlives it.
  auto stranger_client = backup::backup_http_client(
      backup.base_url(), std::shared_ptr<const backup::CryptoTransport>(&stranger, [](const auto*) {}));
  backup.server().reset();
  EXPECT_EQ(backup::list_snapshots(*stranger_client, sub).error(), "HTTP 401 Unauthorized");
  // One request in all: a 401 is final, unlike the broken uploads and the server errors of the
  // next tests.
  EXPECT_EQ(backup.server().request_count(), 1u);
}

TEST_F(RemoteBackups, AnUploadThatBreaksOffIsRetriedThenFailsWithoutCompleting) {
  backup.set_faults({.drop_uploads = 1});
  const std::string id = push();
  ASSERT_FALSE(id.empty());
  // The upload that was dropped and the one that went through.
  EXPECT_EQ(requests_to("/objects/").size(), 2u);
  EXPECT_EQ(util::sha256_hex(*backup.object(id)), backup.snapshots().back().sha256);

  backup.server().reset();
  // Three dropped uploads use up every attempt; the test before this point shows that one loss is
  // recovered from.
  backup.set_faults({.drop_uploads = 3});
  EXPECT_EQ(rejection("create_remote_backup"), "put_blob max retries exceeded: put_blob: transport error");
  EXPECT_EQ(requests_to("/objects/").size(), 3u);
  // Without a finished upload the completion must not even be asked for.
  EXPECT_TRUE(requests_to("/snapshots/" + backup.snapshots().back().snapshot_id + "/complete").empty());
  EXPECT_FALSE(backup.snapshots().back().completed);
  EXPECT_FALSE(backup.object(backup.snapshots().back().snapshot_id));
  auto listed = call("list_remote_backups");
  ASSERT_TRUE(listed.has_value());
  // Only the first push is listed. The reset above cleared the recorded requests but not the
  // stored snapshots, and the one left incomplete does not show.
  EXPECT_EQ(listed->size(), 1u);
}

TEST_F(RemoteBackups, ACompletionAnswered500IsRetriedThenFails) {
  // Two failures still leave a third attempt, which succeeds; three failures, as set below, leave
  // none.
  backup.set_faults({.fail_completes = 2});
  ASSERT_FALSE(push().empty());

  backup.set_faults({.fail_completes = 3});
  EXPECT_EQ(rejection("create_remote_backup"), "max retries exceeded: HTTP 500 Internal Server Error");
  const auto last = backup.snapshots().back();
  EXPECT_FALSE(last.completed);
  // Unlike after a broken upload, the bytes did arrive here. The snapshot still stays off the
  // list, since completion is what makes it count.
  EXPECT_TRUE(backup.object(last.snapshot_id).has_value());
  auto listed = call("list_remote_backups");
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 1u);
}

TEST_F(RemoteBackups, APushKeepsTheFiveNewestByCreationTime) {
  // Listed oldest first by the service, with times out of that order.
  const std::vector<std::string> times = {
      "2026-01-05T10:00:00.000Z", "2026-01-01T10:00:00.000Z", "2026-01-07T10:00:00.000Z", "2026-01-02T10:00:00.000Z",
      "2026-01-06T10:00:00.000Z", "2026-01-03T10:00:00.000Z", "2026-01-04T10:00:00.000Z"};
  for (std::size_t i = 0; i < times.size(); ++i) {
    backup.add_snapshot(license_sub(), "old-" + std::to_string(i), times[i], "bytes " + std::to_string(i));
  }
  const std::string id = push();
  std::vector<std::string> kept;
  for (const auto& s : backup.snapshots()) kept.push_back(s.snapshot_id);
  // The new push takes one of the five places. The four newest others are old-2 (7 January), old-4
  // (6), old-0 (5) and old-6 (4), so old-5 (3), old-3 (2) and old-1 (1) are deleted in that order.
  std::vector<std::string> expected{"old-0", "old-2", "old-4", "old-6", id};
  // Both lists are sorted because only the set of kept snapshots matters here, not the order the
  // service gives.
  std::sort(kept.begin(), kept.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(kept, expected);
  // The oldest deleted last.
  auto deletions = requests_to("/snapshots/old-");
  ASSERT_EQ(deletions.size(), 3u);
  EXPECT_EQ(deletions[0].path, "/snapshots/old-5");
  EXPECT_EQ(deletions[2].path, "/snapshots/old-1");
}

TEST_F(RemoteBackups, WhileLockedNothingIsSentAndUnknownSnapshotsAreNotDownloaded) {
  ASSERT_FALSE(push().empty());
  backup.server().reset();
  EXPECT_EQ(rejection("restore_remote_backup", {{"snapshotId", "nope"}, {"password", kRemoteBackupPassword}}),
            "snapshot_id introuvable: nope");
  // An unknown id is refused without any request for its bytes or for the snapshot itself.
  EXPECT_TRUE(requests_to("/objects/").empty());
  EXPECT_TRUE(requests_to("/snapshots/nope").empty());

  ASSERT_EQ(shown(call("lock_database")), "null");
  backup.server().reset();
  account.server().reset();
  // The missing local key is noticed before anything goes out, even to the account service, as the
  // two counts below confirm.
  EXPECT_EQ(rejection("create_remote_backup"), "clé locale absente");
  EXPECT_EQ(backup.server().request_count(), 0u);
  EXPECT_EQ(account.server().request_count(), 0u);
  // Listing is stopped by the same lock but only when it comes to sign, hence the different
  // message.
  EXPECT_EQ(rejection("list_remote_backups"), "sign: signing key not available");
}

TEST_F(RemoteBackups, ADownloadWhoseDigestDiffersIsRefusedBeforeAnythingChanges) {
  const std::string bytes = *backup.object(push());
  const std::string real = util::sha256_hex(bytes);
  // The right digest in capitals. It must be refused like the wrong one, which shows that the
  // digests are compared as exact text.
  std::string upper = real;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  for (const std::string& listed : {std::string(64, '0'), upper}) {
    // The service offers the real, undamaged bytes under a listed digest that does not match them,
    // so only the comparison of digests can stop the restore.
    backup.add_snapshot(license_sub(), "served-" + listed.substr(0, 4), "2030-01-01T00:00:00.000Z", bytes, listed);
    EXPECT_EQ(rejection("restore_remote_backup",
                        {{"snapshotId", "served-" + listed.substr(0, 4)}, {"password", kRemoteBackupPassword}}),
              "intégrité sha256 invalide (attendu " + listed + ", obtenu " + real + ")");
    // A restore that goes through locks the database, so finding it still open shows that the
    // refusal came before that point.
    EXPECT_FALSE(state->database.empty());
  }
}

TEST_F(RemoteBackups, TheCloudStepOfAManagedRunPushesAndReportsItsFailure) {
  ASSERT_EQ(
      shown(call("set_backup_config", {{"autoEnabled", true}, {"intervalHours", 24}, {"cloudAutoEnabled", true}})),
      "null");
  // Taken before the trigger, so that wait_for_run skips the events of earlier runs.
  std::size_t from = handle->event_count();
  ASSERT_EQ(shown(call("trigger_backup")), "null");
  auto end = wait_for_run(from);
  EXPECT_TRUE(has_state(end, "idle"));
  // A missing last_error and a null one both mean that nothing went wrong.
  EXPECT_FALSE(end.contains("last_error") && !end["last_error"].is_null()) << end.dump();
  ASSERT_EQ(backup.snapshots().size(), 1u);
  EXPECT_TRUE(backup.snapshots()[0].completed);

  backup.set_faults({.drop_uploads = 3});
  from = handle->event_count();
  ASSERT_EQ(shown(call("trigger_backup")), "null");
  end = wait_for_run(from);
  // The run still ends idle and not in error, because its local backup succeeded; the failure of
  // the cloud step shows only in last_error.
  EXPECT_TRUE(has_state(end, "idle"));
  EXPECT_EQ(end.value("last_error", ""), "put_blob max retries exceeded: put_blob: transport error");
  auto status = call("get_backup_status");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->value("last_error", ""), "put_blob max retries exceeded: put_blob: transport error");
}

// Locking while the worker's push is in flight answers at once, wherever the
// push is: in an upload the service answers late, in an upload retried after
// it broke off, in a start retried after slow server errors. The push gives
// up there, completes nothing and leaves no staging folder; the run's local
// backup stays, the log tells the cloud step failed, and the next session's
// run pushes as before.
TEST_F(RemoteBackups, ALockCutsTheWorkersPushShortAndTheNextSessionPushesAgain) {
  using standins::Reply;
  ASSERT_EQ(
      shown(call("set_backup_config", {{"autoEnabled", true}, {"intervalHours", 24}, {"cloudAutoEnabled", true}})),
      "null");
  // Each of these replies answers the start of a push with a 503 after 700 ms, long enough for the
  // lock to arrive while a request is pending.
  const Reply slow_error{.status = 503, .delay = 700ms, .path = "/snapshots/init"};
  struct Case {
    const char* what;
    standins::BackupServiceStandin::Faults faults;
    std::vector<Reply> script;
    std::string_view awaited;  // the lock comes once this many requests reached this path
    std::size_t requests;
  };
  // The number of awaited requests places the lock. With 1 it falls in the first upload, whose
  // answer would take a minute; with 2 it falls in the second attempt of an upload or a start that
  // has already failed once. Three faults are set up so that the push cannot succeed before the
  // lock comes.
  const std::vector<Case> cases = {
      {"an upload answered late", {.upload_delay = 60s}, {}, "/objects/", 1},
      {"uploads that break off, retried", {.drop_uploads = 3, .upload_delay = 700ms}, {}, "/objects/", 2},
      {"a start answered slowly with server errors, retried",
       {},
       {slow_error, slow_error, slow_error},
       "/snapshots/init",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture logs("info");
    backup.server().reset();
    backup.set_faults(c.faults);
    backup.server().script(c.script);
    // Snapshots and local backups pile up from one case to the next, so each case compares with
    // what was there when it began.
    const std::size_t completed = completed_snapshots();
    const std::size_t kept = managed_backup_files();
    ASSERT_EQ(shown(call("trigger_backup")), "null");
    ASSERT_TRUE(wait_for_requests_to(c.awaited, c.requests));

    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(shown(call("lock_database")), "null");
    // Far less than the 60 s the first case's upload would take, so the lock cannot have waited
    // for the service to answer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

    // Nothing is waited for from here on: these checks rely on the worker having given up its push
    // by the time lock_database answers.
    EXPECT_EQ(completed_snapshots(), completed);
    for (const auto& r : backup.server().requests()) EXPECT_FALSE(r.path.ends_with("/complete")) << r.path;
    expect_no_staging_folder();
    // The local copy was finished before the cloud step began, so the interrupted run still adds
    // one file.
    EXPECT_EQ(managed_backup_files(), kept + 1);
    EXPECT_TRUE(logs.contains("managed backup completed"));
    EXPECT_FALSE(logs.contains("cloud auto backup ok"));
    const auto failed = logs.with_message("cloud auto backup failed (isolated)");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field("error"), backup::kBackupInterrupted);

    // The faults and the scripted replies are removed before the unlock, so the next session finds
    // a service that works.
    backup.set_faults({});
    backup.server().script({});
    ASSERT_EQ(shown(call("unlock_database", {{"password", kRemoteBackupPassword}})), "null");
    // Counted after the unlock, so the events of the interrupted run cannot be mistaken for those
    // of the new one.
    const std::size_t from = handle->event_count();
    ASSERT_EQ(shown(call("trigger_backup")), "null");
    const auto end = wait_for_run(from);
    EXPECT_TRUE(has_state(end, "idle"));
    EXPECT_FALSE(end.contains("last_error") && !end["last_error"].is_null()) << end.dump();
    EXPECT_EQ(completed_snapshots(), completed + 1);
    EXPECT_TRUE(logs.contains("cloud auto backup ok"));
  }
}

// The practitioner's own push is not the worker's: a lock does not stop it,
// but one that comes while its upload is under way makes it fail plainly
// (the key it signs with is gone), never answer a snapshot.
TEST_F(RemoteBackups, APushFromTheInterfaceThatALockCutsOffFailsPlainly) {
  // The late answer leaves a second and a half between the arrival of the upload and its reply,
  // during which the lock must come.
  backup.set_faults({.upload_delay = 1500ms});
  // The command blocks until the service answers, so it runs on a thread of its own.
  // std::launch::async is required: a deferred call would start only at get(), and the wait below
  // would run out. If an ASSERT ends the test early, the future's destructor still waits for the
  // command.
  auto pushed = std::async(std::launch::async, [this] { return rejection("create_remote_backup"); });
  ASSERT_TRUE(wait_for_requests_to("/objects/", 1));
  ASSERT_EQ(shown(call("lock_database")), "null");
  EXPECT_EQ(pushed.get(), "clé locale absente");
  // Zero and not a difference, because this is the only push of the test.
  EXPECT_EQ(completed_snapshots(), 0u);
  expect_no_staging_folder();
}

TEST(RemoteSnapshotOrder, PruningAndTheLatestFollowCreationTimeNotTheServicesOrder) {
  auto snap = [](std::string id, std::string at) {
    return backup::RemoteSnapshot{std::move(id), 1, "", std::move(at)};
  };
  // From newest to oldest this is b, d, c, e, a: b and d share 3 January and stay in listed order,
  // and e comes before a because its text is the longer of two with the same start.
  const std::vector<backup::RemoteSnapshot> listed = {snap("a", "2026-01-01"), snap("b", "2026-01-03"),
                                                      snap("c", "2026-01-02"), snap("d", "2026-01-03"),
                                                      snap("e", "2026-01-01T")};
  auto ids = [](const std::vector<backup::RemoteSnapshot>& v) {
    std::vector<std::string> out;
    for (const auto& s : v) out.push_back(s.snapshot_id);
    return out;
  };
  // Equal times keep the service's order; a longer text with the same start is greater.
  EXPECT_EQ(ids(app::snapshots_to_prune(listed, 2)), (std::vector<std::string>{"c", "e", "a"}));
  // With as many places as snapshots, nothing is pruned.
  EXPECT_EQ(ids(app::snapshots_to_prune(listed, 5)), std::vector<std::string>{});
  // Of the two equal newest, the one listed first wins.
  EXPECT_EQ(app::latest_snapshot(listed)->snapshot_id, "b");
  EXPECT_FALSE(app::latest_snapshot({}).has_value());
}

}  // namespace
}  // namespace tolvarin::test
