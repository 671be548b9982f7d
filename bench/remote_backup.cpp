// The cloud half of the backups on a practice of 5,000 patients and 100,000
// sessions with notes, invoices and settings, through the backup-service stand-in on this machine:
// the push (a fresh container, init, upload, completion) and the remote
// restore (list, download address, download, digest, restore), each against
// curl moving the same container bytes to and from the same object store.
// The transfer part of each is timed on its own, since the build of the
// container and the restore of the practice are work a raw transfer has not.
//
//   bench_remote_backup [sessions]      (default 100000; patients = sessions / 20)
#include "runtime/remote_backup.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "practice.h"
#include "runtime/app_state.h"
#include "runtime/backup_session.h"
#include "services/auth_http/account.h"
#include "services/auth_http/login.h"
#include "services/backup/remote_client.h"
#include "services/backup/signing_keys.h"
#include "standins/account_standin.h"
#include "standins/backup_service_standin.h"
#include "util/ed25519.h"
#include "util/random.h"
#include "util/sha256.h"

namespace {

using namespace tolvarin;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "Mot-De-Passe-Du-Banc-D-Essai";
constexpr const char* kEmail = "claire.martin@example.org";
constexpr const char* kAccountPassword = "Correct-Horse-Battery-42";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The best of `runs` timings of `body` (which returns false on failure).
template <class F>
double best_of(int runs, F body) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    if (!body()) {
      std::fprintf(stderr, "a run failed\n");
      std::exit(1);
    }
    best = std::min(best, seconds_since(start));
  }
  return best;
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

}  // namespace

int main(int argc, char** argv) {
  bench::BackupPractice practice(argc > 1 ? std::atoi(argv[1]) : 100'000, kPassword);
  const fs::path& root = practice.root.path();
  const fs::path& db_path = practice.db_path;

  standins::AccountStandin account_service;
  if (!account_service.start()) return 1;
  account_service.add_user({kEmail, kAccountPassword});
  // The identity server's address and the client's settings, as the tests set them.
  std::vector<std::unique_ptr<test::ScopedEnv>> account_env;
  for (const auto& [name, value] : account_service.environment()) {
    account_env.push_back(std::make_unique<test::ScopedEnv>(name, value));
  }
  account_env.push_back(std::make_unique<test::ScopedEnv>("DESKTOP_CLIENT_ID", std::nullopt));
  account_env.push_back(std::make_unique<test::ScopedEnv>("DESKTOP_REDIRECT_URI", std::nullopt));
  standins::BackupServiceStandin service(account_service);
  if (!service.start()) return 1;
  test::ScopedEnv backup_url("BACKUP_SERVICE_URL", service.base_url());

  // ---- the practice, unlocked, signed in, with its signing key
  app::AppStateInit init;
  init.db_path = db_path;
  init.log_dir = root / "logs";
  init.keys_dir = root / "keys";
  init.api_base_url = account_service.base_url();
  init.account = std::make_shared<auth_http::Account>(
      auth_http::ServiceEndpoints{account_service.base_url(), account_service.base_url()}, "0.3.2",
      std::make_shared<auth_http::AccountFiles>(root / "account"), nullptr);
  auto state = std::make_shared<app::AppState>(std::move(init));
  if (auto signed_in = auth_http::oauth_password_grant(*state->account, kEmail, kAccountPassword); !signed_in) {
    std::fprintf(stderr, "sign-in: %s\n", signed_in.error().text().c_str());
    return 1;
  }
  // The state holds the only share: a restore waits for every user to go.
  state->database.store(std::exchange(practice.handle, db::DatabaseHandle{}));
  const util::Key32 seed = util::random_secret<32>();
  state->crypto_transport->store(seed, *util::ed25519_public_key(seed));

  // ---- push
  std::string snapshot_id;
  const double push = best_of(3, [&] {
    auto pushed = app::push_remote_backup(*state);
    if (!pushed) std::fprintf(stderr, "push: %s\n", pushed.error().c_str());
    if (pushed) snapshot_id = *pushed;
    return pushed.has_value();
  });
  auto bytes = *service.object(snapshot_id);
  const fs::path container = root / "tmp" / "container.tlbackup";
  test::write_file(container, bytes);
  const std::string sub = standins::account_subject(kEmail);
  auto client = backup::backup_http_client(service.base_url(), state->crypto_transport);
  const std::string sha = util::sha256_hex(bytes);
  const double build = best_of(
      3, [&] { return app::create_backup_file(*state, root / "tmp" / "made", app::backup_now_seconds()).has_value(); });
  const double upload = best_of(3, [&] {
    auto init_answer = backup::init_snapshot(*client, sub, bytes.size(), sha);
    return init_answer && backup::put_blob(*client, init_answer->upload_url, container, bytes.size()) &&
           backup::complete_snapshot(*client, sub, init_answer->snapshot_id);
  });
  const double raw_upload = best_of(3, [&] {
    auto init_answer = backup::init_snapshot(*client, sub, bytes.size(), sha);
    return init_answer &&
           run("curl -sS -o /dev/null -T '" + container.string() + "' '" + init_answer->upload_url + "'");
  });
  std::printf("container %.1f MiB\n", bytes.size() / 1048576.0);
  std::printf(
      "push:    %.2f s in all (making the container %.2f s); init+upload+complete %.3f s, "
      "curl upload %.3f s: %.2fx\n",
      push, build, upload, raw_upload, upload / raw_upload);
  service.server().reset();

  // ---- restore (into the same data folder, as the restore command does)
  const double restore = best_of(2, [&] {
    auto restored = app::restore_remote_backup(*state, snapshot_id, kPassword);
    if (!restored) std::fprintf(stderr, "restore: %s\n", restored.error().c_str());
    auto reopened = db::open_pool_with_password(db_path, kPassword);
    if (reopened) state->database.store(*reopened);
    // The unlock that follows loads the practice's own signing key again
    // (restoring one's own backup keeps it).
    state->crypto_transport->store(seed, *util::ed25519_public_key(seed));
    return restored.has_value() && reopened.has_value();
  });
  const double download = best_of(3, [&] {
    auto listed = backup::list_snapshots(*client, sub);
    auto url = backup::get_download_url(*client, sub, snapshot_id);
    if (!listed || !url) return false;
    auto got = backup::get_blob(*client, *url, root / "tmp" / "download.tlbackup", bytes.size());
    return got && *got == sha;
  });
  const double raw_download = best_of(3, [&] {
    auto url = backup::get_download_url(*client, sub, snapshot_id);
    return url && run("curl -sS -o '" + (root / "tmp" / "raw.bin").string() + "' '" + *url + "'");
  });
  std::printf("restore: %.2f s in all; list+address+download+digest %.3f s, curl download %.3f s: %.2fx\n", restore,
              download, raw_download, download / raw_download);
  const bool within = upload <= 1.3 * raw_upload && download <= 1.3 * raw_download;
  std::printf("goal (transfers <= 1.3x curl): %s\n", within ? "met" : "NOT MET");
  service.stop();
  account_service.stop();
  return 0;
}
