// The restore engine end to end on disk: what it refuses (with every live file
// left as it was) and what a restore leaves behind.
#include "services/backup/restore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "backup_fixture.h"
#include "database/open.h"
#include "database/pool.h"
#include "database/recovery.h"
#include "services/backup/key_derivation.h"
#include "services/backup/metadata.h"
#include "support/tar_builder.h"
#include "util/json.h"
#include "util/sha256.h"

namespace tolvarin::backup {
namespace {
namespace fs = std::filesystem;

// Runs whole restores between two practices on disk that have different passwords. The fixture
// seals the source practice into an artifact; tests restore it, altered copies of it, or crafted
// artifacts sealed with the source's key, over the live practice. Refusals are judged by comparing
// the live files before and after, successes by comparing database, invoices and settings with the
// source. Temporary files are sent into the test's own folder so that leftover staging can be
// counted, and a step hook lets a test look at or break a swap midway.
constexpr const char* kRestorePasswordA = "Mot-De-Passe-Du-Cabinet-A";
constexpr const char* kRestorePasswordB = "Mot-De-Passe-Du-Cabinet-B";

class RestoreEngine : public ::testing::Test {
 protected:
  // Declared first because the members below build their paths from it; it is also destroyed last,
  // after the practices have let go of their files.
  test::TempDir dir;
  // Sends staging folders to a place where no other program's folders can upset the counts. The
  // folder itself is created in the constructor body, before the first artifact is made.
  test::ScopedEnv tmpdir{"TMPDIR", (dir / "tmp").string()};
  test::Practice live{dir / "a", kRestorePasswordA};
  test::Practice source{dir / "b", kRestorePasswordB, {3, 8, 60}, 4};
  fs::path artifact = dir / "artifact";

  RestoreEngine() {
    fs::create_directories(dir / "tmp");
    source.make_artifact(artifact);
  }

  RestoreOptions options() const {
    RestoreOptions o;
    // The newest schema this restore accepts: an artifact declaring 36 passes, the crafted one
    // declaring 37 is refused.
    o.schema_version = 36;
    // Files tied to the live practice's master key. A restore that brings another key removes the
    // recovery file and the metadata, one that brings the same key keeps them.
    o.key_bound = KeyBoundFiles{db::recovery_file_path(live.db_path), metadata_path(live.db_path),
                                dir / "keys" / "practitioner_signing.key", dir / "keys" / "practitioner_signing.pub"};
    return o;
  }

  std::expected<RestoreDone, std::string> restore(const fs::path& from, const std::string& password) {
    return restore_artifact(from, password, live.targets(), options());
  }

  // A copy of the honest artifact, changed by `change`.
  fs::path variant(const std::string& name, const std::function<void(const fs::path&)>& change) {
    // Working on a copy keeps the shared artifact intact for the other cases of the same test.
    const fs::path copy = dir / name;
    fs::copy(artifact, copy, fs::copy_options::recursive);
    change(copy);
    return copy;
  }

  fs::path crafted(const std::string& name, const test::CraftedArtifact& c) {
    const fs::path out = dir / name;
    // Sealing with the source's master key and key file lets password B open the artifact, so a
    // refusal comes from the content and not from the key.
    test::write_crafted_artifact(out, source.master_key(), source.key_file(), c);
    return out;
  }
};

void edit_manifest(const fs::path& folder, const std::function<void(json::Json&)>& change) {
  // The manifest is plain JSON beside the sealed archive, so it can be changed without the key.
  // That is why the restore has to check its names and digests itself.
  auto parsed = json::parse(test::read_file(folder / "manifest.json"));
  ASSERT_TRUE(parsed.has_value());
  change(*parsed);
  test::write_file(folder / "manifest.json", json::indented(*parsed));
}

// Returns the first .bkz found, which assumes one archive per artifact folder, and an empty path
// when there is none.
fs::path archive_in(const fs::path& folder) {
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().extension() == ".bkz") return e.path();
  }
  return {};
}

TEST_F(RestoreEngine, RefusesBadInputsAndChangesNothing) {
  // Twenty-seven bytes that are no SQLite database. The cases using them are refused for their
  // sizes, before the content could matter.
  const std::string db_bytes = "not a database, but present";
  // 40 << 20 is 41,943,040 bytes. As the database it overruns the declared 27 bytes, while a.pdf,
  // really 4 bytes long, declares this same size; the total therefore still fits and the per-file
  // check is what has to refuse it.
  const std::string zeros(40 << 20, '\0');
  struct Case {
    std::string what;
    fs::path artifact;
    std::string password;
    std::string expected;  // the start of the error
  };
  // The artifacts are built while this table is initialised, so all of them exist before the live
  // files are recorded below. The cases go from the key, through the sealed bytes and the
  // manifest, to the archive's entries. The crafted format 2 and schema 37 each stand one above
  // what is accepted, and their archives are empty because the version must be refused first.
  const std::vector<Case> cases = {
      {"wrong password", artifact, "pas-le-bon-mot-de-passe", "mot de passe incorrect"},
      {"flipped byte",
       variant("flipped",
               [](const fs::path& f) {
                 auto bytes = test::read_file(archive_in(f));
                 // One changed bit in the middle is enough: the archive must fail to decrypt as a
                 // whole and not yield altered files.
                 bytes[bytes.size() / 2] ^= 0x01;
                 test::write_file(archive_in(f), bytes);
               }),
       kRestorePasswordB, "bkz decryption failed (wrong key or corrupted)"},
      {"truncated archive",
       variant("truncated",
               [](const fs::path& f) {
                 auto bytes = test::read_file(archive_in(f));
                 // Forty bytes are too few for a sealed archive, so the length is reported before
                 // any decryption is tried.
                 test::write_file(archive_in(f), bytes.substr(0, 40));
               }),
       kRestorePasswordB, "bkz too short: 40 bytes"},
      {"manifest names a device",
       variant("device",
               [](const fs::path& f) {
                 edit_manifest(f, [](json::Json& m) {
                   // The empty digest and zero size play no part, since the name is refused first.
                   // Otherwise hashing the entry could mean reading a device that never ends.
                   m["entries"].push_back({{"name", "/dev/zero"}, {"sha256", ""}, {"size", 0}});
                 });
               }),
       kRestorePasswordB, "nom d'entrée du manifeste non sûr: /dev/zero"},
      {"manifest climbs out",
       variant("climb",
               [](const fs::path& f) { edit_manifest(f, [](json::Json& m) { m["entries"][0]["name"] = "../../x"; }); }),
       kRestorePasswordB, "nom d'entrée du manifeste non sûr: ../../x"},
      {"digest in capitals",
       variant("capitals",
               [](const fs::path& f) {
                 edit_manifest(f, [](json::Json& m) {
                   // The digest keeps its value and changes its letters to capitals; lower-case
                   // hex is the one accepted spelling.
                   std::string d = m["entries"][0]["sha256"].get<std::string>();
                   for (auto& ch : d) ch = static_cast<char>(std::toupper(ch));
                   m["entries"][0]["sha256"] = d;
                 });
               }),
       kRestorePasswordB, "verify_entry_hashes: hash sha256 invalide pour 'config/invoice_setting.json'"},
      {"newer format", crafted("format", {test::TarBuilder().finish(), {}, 2, 36}), kRestorePasswordB,
       "format de sauvegarde plus récent que cette version de l'app"},
      {"newer schema", crafted("schema", {test::TarBuilder().finish(), {}, 1, 37}), kRestorePasswordB,
       "sauvegarde créée par une version plus récente (schéma incompatible)"},
      {"traversal in the archive",
       crafted("traversal", {test::TarBuilder().folder("backup-1/").file("backup-1/db/../../../evil", "x").finish()}),
       kRestorePasswordB, "chemin d'entrée non sûr: db/../../../evil"},
      {"link in the archive",
       crafted("link",
               {test::TarBuilder().folder("backup-1/").entry("backup-1/db/quenterra.db3", '2', {}, "/etc").finish()}),
       kRestorePasswordB, "entrée d'archive non autorisée (lien ou type spécial)"},
      // Unlisted files, each within the rest, beyond it together.
      {"bigger than its manifest",
       crafted("bomb", {test::TarBuilder()
                            .folder("backup-1/")
                            .file("backup-1/db/quenterra.db3", db_bytes)
                            .file("backup-1/files/invoices/unlisted-1.pdf", zeros)
                            .file("backup-1/files/invoices/unlisted-2.pdf", zeros)
                            .finish(),
                        {{"db/quenterra.db3", util::sha256_hex(db_bytes), db_bytes.size()}}}),
       kRestorePasswordB, "archive plus volumineuse que ce que déclare son manifeste"},
      // The manifest's total leaves room, but the database is larger than its
      // own declared size: refused before it is written.
      {"a file larger than declared",
       crafted("liar", {test::TarBuilder()
                            .folder("backup-1/")
                            .file("backup-1/db/quenterra.db3", zeros)
                            .file("backup-1/files/invoices/a.pdf", "%PDF")
                            .finish(),
                        {{"db/quenterra.db3", util::sha256_hex(db_bytes), db_bytes.size()},
                         {"files/invoices/a.pdf", util::sha256_hex("%PDF"), zeros.size()}}}),
       kRestorePasswordB, "entrée plus volumineuse que ce que déclare son manifeste: db/quenterra.db3"},
      {"no database",
       crafted("nodb", {test::TarBuilder().folder("backup-1/").file("backup-1/config/x.json", "{}").finish()}),
       kRestorePasswordB, "l'artefact ne contient pas db/quenterra.db3"},
  };
  // Taken once for all cases: if one of them altered a live file, that case's own comparison
  // fails.
  const auto before = test::live_files(live.targets());
  for (const auto& c : cases) {
    auto r = restore(c.artifact, c.password);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_TRUE(r.error().starts_with(c.expected)) << c.what << ": " << r.error();
    EXPECT_EQ(test::live_files(live.targets()), before) << c.what;
    EXPECT_EQ(test::temp_folders_named("tolvarin-restore-staging"), 0) << c.what;
    // A rollback folder here would mean that the swap had begun before the artifact was refused.
    EXPECT_FALSE(fs::exists(rollback_dir_for(live.db_path))) << c.what;
    // From a staging folder standing in dir/tmp, db/../../../evil leads up to this very path.
    EXPECT_FALSE(fs::exists(dir / "evil")) << c.what;
  }
}

// Only regular files are opened: the open of a FIFO would wait for a writer
// that never comes, and a device may answer forever.
TEST_F(RestoreEngine, OnlyRegularFilesAreOpened) {
  // No process writes to this FIFO, so an ordinary blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo.tlbackup").c_str(), 0600), 0);
  const fs::path fifo_manifest = variant("fifo-manifest", [](const fs::path& f) {
    fs::remove(f / "manifest.json");
    ASSERT_EQ(::mkfifo((f / "manifest.json").c_str(), 0600), 0);
  });
  const fs::path fifo_archive = variant("fifo-archive", [](const fs::path& f) {
    // The path is looked up before the removal because the FIFO has to take the archive's exact
    // name.
    const fs::path archive = archive_in(f);
    fs::remove(archive);
    ASSERT_EQ(::mkfifo(archive.c_str(), 0600), 0);
  });
  struct Case {
    std::string what;
    // Held as a function so that the open happens inside the loop, where its result is checked
    // under the case's name.
    std::function<std::expected<ArtifactSource, std::string>()> open;
    std::string expected;
  };
  const Case cases[] = {
      {"a FIFO", [&] { return ArtifactSource::container_file(dir / "fifo.tlbackup"); },
       "lecture fichier: pas un fichier ordinaire"},
      {"a folder", [&] { return ArtifactSource::container_file(dir.path()); },
       "lecture fichier: pas un fichier ordinaire"},
      {"a device", [] { return ArtifactSource::container_file("/dev/zero"); },
       "lecture fichier: pas un fichier ordinaire"},
      {"a FIFO for the manifest", [&] { return ArtifactSource::folder(fifo_manifest); },
       "read manifest: pas un fichier ordinaire"},
  };
  for (const Case& c : cases) {
    // Hides the fixture's practice of the same name within this loop.
    auto source = c.open();
    ASSERT_FALSE(source.has_value()) << c.what;
    EXPECT_EQ(source.error(), c.expected) << c.what;
  }
  // The manifest is a regular file here, so opening the folder succeeds and value() does not
  // throw. The archive is checked later, when it is asked for.
  auto archive = ArtifactSource::folder(fifo_archive).value().archive_in_file();
  ASSERT_FALSE(archive.has_value());
  EXPECT_EQ(archive.error(), "read bkz: pas un fichier ordinaire");
}

TEST_F(RestoreEngine, AnotherPracticeTakesThePlaceOfTheLiveOneAndItsKeyFilesGo) {
  // The recovery file and the metadata are made for the key about to be replaced, so that their
  // removal can be seen at the end.
  auto key = live.master_key();
  auto rcv = db::create_recovery_file(key);
  ASSERT_TRUE(rcv.has_value());
  ASSERT_TRUE(db::write_recovery_file(live.db_path, rcv->image).has_value());
  ASSERT_TRUE(save_metadata(metadata_path(live.db_path), new_backup_metadata(), *derive_backup_key(key)).has_value());

  auto r = restore(artifact, kRestorePasswordB);
  ASSERT_TRUE(r.has_value()) << r.error();

  // The live practice is the source's, row for row, opened with its password.
  auto restored = db::open_pool_with_password(live.db_path, kRestorePasswordB);
  ASSERT_TRUE(restored.has_value()) << restored.error().display();
  auto original = source.open();
  auto a = db::pooled_connection(*restored);
  auto b = db::pooled_connection(original);
  // The comparison helpers return the first difference they find, so an empty text means equal.
  EXPECT_EQ(test::first_difference(a->get(), b->get()), "");
  EXPECT_EQ(test::first_tree_difference(live.invoices, source.invoices), "");
  EXPECT_EQ(test::read_file(live.settings), test::read_file(source.settings));
  // The recovery code and the metadata of the old key would open nothing.
  EXPECT_FALSE(fs::exists(db::recovery_file_path(live.db_path)));
  EXPECT_FALSE(fs::exists(metadata_path(live.db_path)));
  // A completed restore drops the saved copy of the previous practice; after a failed one it
  // stays.
  EXPECT_FALSE(fs::exists(rollback_dir_for(live.db_path)));
  EXPECT_EQ(test::temp_folders_named("tolvarin-restore-staging"), 0);
}

TEST_F(RestoreEngine, RestoringOnesOwnBackupKeepsTheRecoveryCodeAndTheMetadata) {
  const fs::path own = dir / "own";
  // A backup of the live practice itself carries the same master key, which is what lets the key's
  // files stay valid.
  live.make_artifact(own);
  auto key = live.master_key();
  auto rcv = db::create_recovery_file(key);
  ASSERT_TRUE(rcv && db::write_recovery_file(live.db_path, rcv->image));
  ASSERT_TRUE(save_metadata(metadata_path(live.db_path), new_backup_metadata(), *derive_backup_key(key)).has_value());
  {
    // The inner block closes the connection and its pool before the restore replaces the database
    // file beneath them.
    auto handle = live.open();
    auto conn = db::pooled_connection(handle);
    // Emptying the table after the backup was made means that rows found later can only have come
    // from the restore.
    ASSERT_TRUE(conn->get().execute("DELETE FROM session_note").has_value());
  }
  auto r = restore(own, kRestorePasswordA);
  ASSERT_TRUE(r.has_value()) << r.error();
  // Opening with the code proves more than the file's presence: the kept recovery file still
  // works.
  EXPECT_TRUE(db::open_recovery_file(live.db_path, rcv->code).has_value());
  EXPECT_TRUE(fs::exists(metadata_path(live.db_path)));
  auto handle = live.open();
  auto conn = db::pooled_connection(handle);
  // The five notes the practice held when its backup was made.
  EXPECT_EQ(*conn->get().query_value<std::int64_t>("SELECT COUNT(*) FROM session_note"), 5);
}

// A restore may leave its staging folder (a copy of the whole practice) to a
// thread of its own once the swap is done; a failed one still removes it
// before it answers.
TEST_F(RestoreEngine, ABackupToldToStopGivesUpAndLeavesNoStaging) {
  auto handle = source.open();
  auto conn = db::pooled_connection(handle);
  ASSERT_TRUE(conn.has_value());
  const ArtifactSources sources{source.home, "0.3.2", source.settings, 36};
  // Set before the build starts, so the build gives up at the first point where it looks at the
  // flag.
  std::atomic<bool> stop{true};
  auto built = build_artifact_sealed(conn->get(), handle.master_key, source.key_file(), sources, 1, &stop);
  ASSERT_FALSE(built.has_value());
  // Being told to stop has an error value of its own, which a caller can tell from a real failure.
  EXPECT_EQ(built.error(), kBackupInterrupted);
  EXPECT_EQ(test::temp_folders_named("tolvarin-backup-staging"), 0);
  // The connection is usable again, and without the stop the build goes on.
  stop = false;
  // Uses the same connection on purpose: an interrupted build must not leave on it anything that
  // would stop the next one.
  auto whole = build_artifact_sealed(conn->get(), handle.master_key, source.key_file(), sources, 1, &stop);
  ASSERT_TRUE(whole.has_value()) << whole.error();
}

TEST_F(RestoreEngine, StagingLeftToTheBackgroundIsRemovedAllTheSame) {
  RestoreOptions background = options();
  background.remove_staging_in_background = true;
  const fs::path no_db =
      crafted("nodb", {test::TarBuilder().folder("backup-1/").file("backup-1/config/x.json", "{}").finish()});
  ASSERT_FALSE(restore_artifact(no_db, kRestorePasswordB, live.targets(), background).has_value());
  // Checked at once, without polling, because a failed restore does not hand its staging to the
  // background thread.
  EXPECT_EQ(test::temp_folders_named("tolvarin-restore-staging"), 0);

  auto r = restore_artifact(artifact, kRestorePasswordB, live.targets(), background);
  ASSERT_TRUE(r.has_value()) << r.error();
  // The live files are already in place when the call returns; just the removal of the staging may
  // still be running.
  EXPECT_EQ(test::read_file(live.settings), test::read_file(source.settings));
  // The thread reports nothing, so the folder is polled every 10 ms for up to a minute. The loop
  // ends on success or at the deadline, and the check after it tells which.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (test::temp_folders_named("tolvarin-restore-staging") != 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(test::temp_folders_named("tolvarin-restore-staging"), 0);
}

// The umask of the practitioner's session, as most systems set it.
class Umask {
 public:
  // umask() returns the mask it replaces, which the destructor puts back. The mask belongs to the
  // whole process, so leaving it changed would affect later tests.
  explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
  ~Umask() { ::umask(previous_); }
  // A copy would put the old mask back a second time, perhaps over one set since.
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t previous_;
};

// What in `root` (itself included) others could read: folders not 0700,
// files not 0600.
std::vector<std::string> open_to_others(const fs::path& root) {
  std::vector<std::string> out;
  auto check = [&](const fs::path& p) {
    struct stat st {};
    // lstat judges a link itself and not what it points to. A path that is missing reports
    // nothing, so an empty result alone does not prove that the folder exists.
    if (::lstat(p.c_str(), &st) != 0) return;
    const mode_t wanted = S_ISDIR(st.st_mode) ? 0700 : 0600;
    // The mode is printed in decimal: 0755 appears as 493 and 0644 as 420.
    if ((st.st_mode & 0777) != wanted) out.push_back(p.string() + " " + std::to_string(st.st_mode & 0777));
  };
  check(root);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    check(it->path());
  }
  return out;
}

void keep_for_owner(const fs::path& root) {
  // Replaces the mode outright instead of adding bits, so whatever group and others had is
  // removed.
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace);
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    fs::permissions(e.path(), e.is_directory() ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
  }
}

// Whatever the umask, the folders a backup, a restore or its rollback makes
// (the staging folders, the copies beside the live invoices, the rollback
// folder, the restored invoices) are their owner's alone, as the practice's
// own are.
TEST_F(RestoreEngine, EveryFolderABackupARestoreOrARollbackMakesIsItsOwnersAlone) {
  // Under 022 a plainly created folder gets 0755 and a file 0644, so owner-only results must come
  // from modes the engine sets itself.
  const Umask usual(022);
  // The fixture made these invoices before the engine ran; tightening them first leaves any looser
  // mode found later to the engine.
  keep_for_owner(live.invoices);
  {
    auto handle = source.open();
    auto conn = db::pooled_connection(handle);
    ASSERT_TRUE(conn.has_value());
    const ArtifactSources sources{source.home, "0.3.2", source.settings, 36};
    auto built = build_artifact_sealed(conn->get(), handle.master_key, source.key_file(), sources, 1);
    ASSERT_TRUE(built.has_value()) << built.error();
    // Looked at while the built artifact is still in scope, since it holds the staging folder.
    EXPECT_EQ(open_to_others(built->staging.path()), std::vector<std::string>{});
  }

  const fs::path rollback = rollback_dir_for(live.db_path);
  struct Case {
    const char* what;
    bool fails;
    // Each of these must exist after the restore as well as be closed to others.
    std::vector<fs::path> kept;  // what must be the owner's alone afterwards
  };
  // The failing case runs first: its rollback folder stays and can be checked, and the live
  // practice is put back for the second case, whose success drops that folder.
  const Case cases[] = {
      {"a rollback", true, {live.invoices, rollback}},
      {"a restore", false, {live.invoices}},
  };
  for (const auto& c : cases) {
    // Findings from inside the hook are gathered here and checked after the call, because the
    // folders concerned are gone by then.
    std::vector<std::string> staged;
    RestoreOptions o = options();
    o.at_step = [&](std::string_view step) {
      // At this step the unpacked backup stands in its staging folder under dir/tmp.
      if (step == "restore:integrity") {
        for (const auto& e : fs::directory_iterator(dir / "tmp")) {
          for (auto& open : open_to_others(e.path())) staged.push_back(std::move(open));
        }
      }
      if (step == "swap:invoices:in") {
        // The backup's invoices are first copied beside the live folder under this name and then
        // moved in, so this step is the moment to see the copy.
        for (auto& open : open_to_others(live.invoices.string() + ".restore-new")) staged.push_back(std::move(open));
      }
      // A settings file that cannot be replaced makes the restore put the
      // previous files back.
      if (c.fails && step == "swap:settings") {
        // The settings file becomes a folder with a file inside, which neither a write nor a
        // rename can replace.
        fs::remove(live.settings);
        fs::create_directory(live.settings);
        test::write_file(live.settings / "blocker", "");
      }
      // Clears the way just before the undo writes the settings, so that the rollback completes
      // instead of ending half done.
      if (c.fails && step == "undo:settings") fs::remove_all(live.settings);
    };
    auto r = restore_artifact(artifact, kRestorePasswordB, live.targets(), o);
    // The failing case must fail and the other succeed; without this, a blocked step that went
    // unnoticed would leave the rollback untested.
    ASSERT_EQ(r.has_value(), !c.fails) << c.what;
    EXPECT_EQ(staged, std::vector<std::string>{}) << c.what;
    for (const auto& p : c.kept) {
      // Needed before the mode check, which finds nothing wrong with a missing folder.
      ASSERT_TRUE(fs::exists(p)) << c.what << ": " << p;
      EXPECT_EQ(open_to_others(p), std::vector<std::string>{}) << c.what;
    }
  }
}

}  // namespace
}  // namespace tolvarin::backup
