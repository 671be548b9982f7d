/*
 * Builds a backup artifact and reads or writes its manifest. A build runs in a fixed order: a
 * snapshot of the database goes into a temporary staging folder, the snapshot and the live
 * invoices and settings are sealed into an archive there, and the manifest is made last from the
 * hashes the sealing returned. The staging folder owns the snapshot and the archive, so its owner
 * must outlive every use of the archive path. One optional cancel flag is passed down through the
 * steps, and once it is seen set, the build answers with kBackupInterrupted instead of the failing
 * step's own text.
 */
#include "services/backup/artifact.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "services/backup/archive.h"
#include "services/backup/key_derivation.h"
#include "services/backup/temp_folder.h"
#include "util/base64.h"
#include "util/json.h"
#include "util/private_dirs.h"
#include "util/random.h"
#include "util/regular_file.h"
#include "util/unique_fd.h"
#include "util/utf8.h"
#include "util/write_atomic.h"

namespace tolvarin::backup {
namespace fs = std::filesystem;

namespace {

std::string artifact_error_text(const std::error_code& ec) { return ec.message(); }

// Looks at the item itself without following a link, so a link whose target is gone still counts
// as present. It then reaches the archive writer, which decides about it, instead of being left
// out here.
bool exists_whatever_kind(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// A null flag means the build cannot be cancelled.
bool cancelled(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(); }

}  // namespace

std::string backup_id(std::uint64_t created_at) { return "backup-" + std::to_string(created_at); }

std::expected<void, std::string> vacuum_into(db::Connection& conn, const fs::path& target,
                                             const std::atomic<bool>* cancel) {
  // The target is bound as a parameter, so quotes in the path need no escaping. SQLite refuses a
  // target that already exists and is not empty, hence the new staging folder for each build.
  auto stmt = conn.prepare("VACUUM INTO ?1");
  if (!stmt) return std::unexpected("VACUUM INTO failed: " + stmt.error().message);
  // Stays empty without a flag. When filled, it lives until the function returns and so covers the
  // whole execution of the statement.
  std::optional<db::InterruptWhenSet> interrupt;
  if (cancel != nullptr) interrupt.emplace(conn, *cancel);
  if (auto done = stmt->execute({util::lossy_utf8(target.string())}); !done) {
    // An interrupted statement fails like any other, so the flag is looked at first to tell a
    // cancellation from a real database error.
    if (cancelled(cancel)) return std::unexpected(std::string(kBackupInterrupted));
    return std::unexpected("VACUUM INTO failed: " + done.error().message);
  }
  return {};
}

namespace {

// The snapshot of the database in `root`/db, and what the archive is made
// of: the snapshot, and the invoices and the settings from where they lie
// (copying them into the staging folder first would only write and read
// them once more).
std::expected<std::vector<ArchiveItem>, std::string> archive_items(db::Connection& conn, const fs::path& root,
                                                                   const ArtifactSources& sources,
                                                                   const std::atomic<bool>* cancel) {
  if (const std::error_code ec = util::create_private_directories(root / "db")) {
    return std::unexpected("mkdir staging db: " + artifact_error_text(ec));
  }
  if (auto snap = vacuum_into(conn, root / "db" / "quenterra.db3", cancel); !snap) {
    return std::unexpected(snap.error());
  }
  // The flag may have been set just as the snapshot ended, in which case vacuum_into still reports
  // success.
  if (cancelled(cancel)) return std::unexpected(std::string(kBackupInterrupted));
  // The two booleans are `folder` and `live`. The snapshot is a plain file that nothing else
  // writes to, whereas the invoices below are a live folder, where links and special items are
  // passed over instead of failing the backup.
  std::vector<ArchiveItem> items{{"db/quenterra.db3", root / "db" / "quenterra.db3", false, false}};
  const fs::path invoices = sources.home_dir / "invoices";
  // Missing invoices or settings are no error: the archive is made without them, and the manifest
  // then has no entries for them.
  if (exists_whatever_kind(invoices)) items.push_back({"files/invoices", invoices, true, true});
  if (sources.invoice_settings_path && exists_whatever_kind(*sources.invoice_settings_path)) {
    items.push_back({"config/invoice_setting.json", *sources.invoice_settings_path, false, false});
  }
  return items;
}

// Takes the names, hashes and sizes measured while the archive was written, so the entries
// describe the bytes archived even if a live file changes afterwards.
BackupArtifactManifest manifest_of(std::vector<TreeFile> files, const ArtifactSources& sources,
                                   std::uint64_t created_at, const util::Key32& salt,
                                   std::span<const std::uint8_t> master_key_file) {
  BackupArtifactManifest manifest;
  manifest.format_version = 1;
  manifest.app_version = sources.app_version;
  manifest.db_schema_version = sources.db_schema_version;
  manifest.created_at = created_at;
  manifest.entries.reserve(files.size());
  for (auto& file : files) {
    manifest.entries.push_back(ArtifactEntry{std::move(file.name), std::move(file.sha256), file.size});
  }
  // Sealing lists files in the order of the items, db, files, config; sorted by name they become
  // config, db, files.
  std::sort(manifest.entries.begin(), manifest.entries.end(),
            [](const ArtifactEntry& a, const ArtifactEntry& b) { return a.name < b.name; });
  // The salt is stored in clear because the archive key cannot be derived again without it. The
  // master key file is encoded exactly as it was given.
  manifest.salt_backup = util::base64_encode(salt.span());
  manifest.wrapped_master_key = util::base64_encode(master_key_file);
  return manifest;
}

}  // namespace

std::expected<SealedArtifact, std::string> build_artifact_sealed(db::Connection& conn, const util::Key32& master_key,
                                                                 std::span<const std::uint8_t> master_key_file,
                                                                 const ArtifactSources& sources,
                                                                 std::uint64_t created_at,
                                                                 const std::atomic<bool>* cancel) {
  auto staging = TempFolder::create(kBackupStagingPrefix);
  if (!staging) return std::unexpected("staging: " + artifact_error_text(staging.error()));
  auto items = archive_items(conn, staging->path(), sources, cancel);
  if (!items) return std::unexpected(std::move(items.error()));

  const std::string id = backup_id(created_at);
  // Computed before the staging folder is moved into the result; the path stays valid because the
  // move hands over the same folder.
  const fs::path archive = staging->path() / (id + ".bkz");
  // O_EXCL makes the open fail if the name is already taken, and mode 0600 keeps the archive to
  // its owner.
  util::UniqueFd fd(::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0)
    return std::unexpected("write bkz: " + artifact_error_text(std::error_code(errno, std::generic_category())));
  // A new random salt for each build gives each archive its own key, even under the same master
  // key.
  const util::Key32 salt = util::random_secret<32>();
  auto key = derive_backup_key_from_salt(master_key, salt);
  if (!key) return std::unexpected(std::move(key.error()));
  // Only the time is set: the type stays 0 and the reserved bytes stay zero.
  BkzHeader header;
  header.created_at = created_at;
  auto sealed = seal_tree_tar_into(fd.get(), *items, id, *key, header, cancel);
  // Wiped before the result is looked at, so that no return below leaves the derived key in
  // memory.
  key->wipe();
  if (!sealed) {
    if (cancelled(cancel)) return std::unexpected(std::string(kBackupInterrupted));
    return std::unexpected(std::move(sealed.error()));
  }
  // Sealing looks at the flag before each block, so one set during the last block is caught only
  // here.
  if (cancelled(cancel)) return std::unexpected(std::string(kBackupInterrupted));
  // The snapshot is in the archive now: its room on disk is given back
  // before the container copies the archive.
  std::error_code ec;
  // The error is ignored on purpose: a snapshot that cannot be removed now only takes up room
  // until the staging folder goes.
  fs::remove(staging->path() / "db" / "quenterra.db3", ec);

  SealedArtifact built{id, {}, {}, archive, sealed->size, std::move(*staging)};
  built.manifest = manifest_of(std::move(sealed->files), sources, created_at, salt, master_key_file);
  // The text is encoded from the finished manifest, so both describe the same backup; changing one
  // afterwards means redoing the other.
  built.manifest_text = json::indented(json::encode(built.manifest));
  return built;
}

std::expected<fs::path, std::string> build_backup_artifact(db::Connection& conn, const util::Key32& master_key,
                                                           std::span<const std::uint8_t> master_key_file,
                                                           const ArtifactSources& sources, const fs::path& dest,
                                                           std::uint64_t created_at) {
  // `dest` is created first, so a destination that cannot be made fails before the long snapshot
  // and sealing. No cancel flag is passed, so this build runs to its end or to an error.
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return std::unexpected("mkdir dest: " + artifact_error_text(ec));
  auto built = build_artifact_sealed(conn, master_key, master_key_file, sources, created_at);
  if (!built) return std::unexpected(std::move(built.error()));
  // Copied across block by block, as the container is.
  util::UniqueFd in(::open(built->archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0)
    return std::unexpected("write bkz: " + artifact_error_text(std::error_code(errno, std::generic_category())));
  // `built` still holds the staging folder here, which keeps the source archive in place during
  // the copy.
  auto copied = util::write_atomic_with(dest / (built->id + ".bkz"), [&](int out) {
    return util::copy_rest(in.get(), out, [](std::span<const std::uint8_t>) {});
  });
  if (!copied) return std::unexpected("write bkz: " + artifact_error_text(copied.error()));
  // Written after the archive, so the manifest of this call never appears before the archive it
  // describes.
  if (auto w = write_artifact_manifest(dest, built->manifest); !w) return std::unexpected(std::move(w.error()));
  return dest;
}

std::expected<BackupArtifactManifest, std::string> parse_artifact_manifest(std::string_view bytes) {
  // Two stages share one prefix: the first refuses text that is not JSON, the second JSON that
  // does not fit the record.
  auto parsed = json::parse(bytes);
  if (!parsed) return std::unexpected("parse manifest: " + parsed.error());
  auto manifest = json::decode<BackupArtifactManifest>(*parsed);
  if (!manifest) return std::unexpected("parse manifest: " + manifest.error());
  return std::move(*manifest);
}

std::expected<BackupArtifactManifest, std::string> read_artifact_manifest(const fs::path& folder) {
  auto bytes = util::read_regular_file(folder / "manifest.json", kMaxManifestBytes);
  // The size limit gets its own wording; every other failure carries the cause given by the
  // reader.
  if (!bytes && bytes.error().kind == util::FileError::Kind::too_large) {
    return std::unexpected(std::string("read manifest: manifest trop volumineux"));
  }
  if (!bytes) return std::unexpected("read manifest: " + bytes.error().cause());
  return parse_artifact_manifest(*bytes);
}

std::expected<void, std::string> write_artifact_manifest(const fs::path& folder,
                                                         const BackupArtifactManifest& manifest) {
  const std::string text_form = json::indented(json::encode(manifest));
  if (auto w = util::write_atomic(folder / "manifest.json", text_form); !w) {
    return std::unexpected("write manifest: " + artifact_error_text(w.error()));
  }
  return {};
}

}  // namespace tolvarin::backup
