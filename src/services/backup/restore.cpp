#include "services/backup/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <system_error>

#include "database/db_error.h"
#include "database/master_key.h"
#include "database/open.h"
#include "database/pool.h"
#include "database/side_files.h"
#include "services/backup/archive.h"
#include "services/backup/container.h"
#include "services/backup/key_derivation.h"
#include "services/backup/metadata.h"
#include "services/backup/tar_extract.h"
#include "services/backup/temp_folder.h"
#include "util/base64.h"
#include "util/regular_file.h"
#include "util/sha256.h"
#include "util/unique_fd.h"

namespace tolvarin::backup {
namespace fs = std::filesystem;

namespace {

// Room the honest archive needs beyond its listed files: folder entries
// (an invoices folder may hold empty subfolders the manifest cannot list)
// and the archive's own padding.
constexpr std::uint64_t kFolderAllowanceBytes = std::uint64_t{64} << 20;
constexpr std::uint64_t kFolderAllowanceEntries = 100'000;
constexpr std::uint64_t kTopNameAllowance = 64;
constexpr std::string_view kNotRegularFile = "pas un fichier ordinaire";

std::string restore_error_text(const std::error_code& ec) { return ec.message(); }
std::error_code last_error() { return {errno, std::generic_category()}; }

void step(const StepHook& hook, std::string_view name) {
  if (hook) hook(name);
}

std::uint64_t round_up(std::uint64_t n) { return (n + 511) / 512 * 512; }

// The manifest names files only as the archive does: plain relative paths,
// so a name cannot reach outside the staging folder (/dev/zero, ../x).
std::expected<void, std::string> check_manifest_names(const BackupArtifactManifest& manifest) {
  if (manifest.entries.size() > kMaxManifestEntries) {
    return std::unexpected(std::string("manifest: trop d'entrées"));
  }
  for (const auto& entry : manifest.entries) {
    if (!is_plain_relative_name(entry.name)) {
      return std::unexpected("nom d'entrée du manifeste non sûr: " + entry.name);
    }
  }
  return {};
}

// The first ".bkz" of the folder, in listing order (items that cannot be
// read are passed over).
std::expected<fs::path, std::string> find_archive(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected("read artifact dir: " + restore_error_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".bkz") return it->path();
  }
  return std::unexpected(std::string("archive .bkz absente de l'artefact"));
}

using OpenedFile = util::RegularFile;

// A file to read, opened only when it is a regular file: the open of a FIFO
// waits for a writer that may never come, and a device may answer forever.
// The error is the cause's text.
std::expected<OpenedFile, std::string> open_regular(const fs::path& file) {
  auto opened = util::open_regular_file(file, util::kAnySize, util::Links::followed);
  if (opened) return std::move(*opened);
  if (opened.error().kind == util::FileError::Kind::not_regular) return std::unexpected(std::string(kNotRegularFile));
  return std::unexpected(restore_error_text(opened.error().code));
}

// Exactly `size` bytes of `fd` into `out`.
std::expected<void, std::string> read_exactly(int fd, std::uint8_t* out, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(restore_error_text(last_error()));
    }
    if (n == 0) return std::unexpected(restore_error_text(std::make_error_code(std::errc::io_error)));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Whether the practice being replaced has the restored key; nullopt when it
// cannot be told (no live database).
std::optional<bool> same_master_key(const RestoreTargets& targets, const RestoreOptions& options,
                                    const util::Key32& restored) {
  if (options.live_master_key) return *options.live_master_key == restored;
  return db::key_opens_database_file(targets.db_path, restored);
}

// The key-bound files that must go once the swap is complete.
std::vector<KeyBoundFile> stale_key_files(const RestoreTargets& targets, const RestoreOptions& options,
                                          const util::Key32& restored) {
  std::vector<KeyBoundFile> stale;
  const KeyBoundFiles& files = options.key_bound;
  // The metadata file answers for itself: it opens under the restored key's
  // backup key, or it belongs to another key.
  if (!files.metadata_file.empty() && db::exists_quietly(files.metadata_file)) {
    auto backup_key = derive_backup_key(restored);
    if (!backup_key || !load_metadata(files.metadata_file, *backup_key)) stale.push_back(KeyBoundFile::Metadata);
  }
  // A recovery code or a signing key of a key that is not the restored one
  // would promise a way in that no longer opens anything; when it cannot be
  // told, they go too (a new code can be made; a stale one cannot be fixed).
  if (same_master_key(targets, options, restored) != std::optional<bool>(true)) {
    const std::pair<KeyBoundFile, const fs::path*> others[] = {{KeyBoundFile::Recovery, &files.recovery_file},
                                                               {KeyBoundFile::SigningKey, &files.signing_key},
                                                               {KeyBoundFile::SigningPublic, &files.signing_public}};
    for (const auto& [which, file] : others) {
      if (!file->empty() && db::exists_quietly(*file)) stale.push_back(which);
    }
  }
  return stale;
}

// Each listed file stops at its declared size; the others (which an honest
// archive does not hold) only within the whole.
ExtractLimits extract_limits(const BackupArtifactManifest& manifest, const ArchiveBounds& bounds) {
  ExtractLimits limits;
  limits.max_entries = bounds.max_entries;
  limits.other_file_bytes = bounds.max_bytes;
  for (const auto& entry : manifest.entries) limits.file_sizes[entry.name] = entry.size;
  return limits;
}

}  // namespace

ArchiveBounds archive_bounds(const BackupArtifactManifest& manifest) {
  ArchiveBounds bounds{kFolderAllowanceBytes + 1024 + 10240, kFolderAllowanceEntries + 1};
  for (const auto& entry : manifest.entries) {
    const std::uint64_t name = kTopNameAllowance + 1 + entry.name.size();
    // Header and padding, a long-name record when the name does not fit in
    // the header, and the data.
    bounds.max_bytes += 1024 + (name >= 100 ? 512 + round_up(name + 1) : 0) + round_up(entry.size);
    bounds.max_entries += 1;
  }
  return bounds;
}

std::expected<void, std::string> verify_entry_hashes(const fs::path& staging, const BackupArtifactManifest& manifest,
                                                     const std::map<std::string, std::string>& known) {
  for (const auto& entry : manifest.entries) {
    if (!is_plain_relative_name(entry.name)) {
      return std::unexpected("nom d'entrée du manifeste non sûr: " + entry.name);
    }
    const auto seen = known.find(entry.name);
    std::expected<std::string, std::error_code> digest = seen != known.end() ? seen->second : std::string();
    if (seen == known.end()) {
      auto read = util::sha256_of_file(staging / entry.name);
      digest = read ? std::expected<std::string, std::error_code>(std::move(read->hex)) : std::unexpected(read.error());
    }
    if (!digest) {
      return std::unexpected("verify_entry_hashes: fichier manquant '" + entry.name +
                             "': " + restore_error_text(digest.error()));
    }
    if (*digest != entry.sha256) {
      return std::unexpected("verify_entry_hashes: hash sha256 invalide pour '" + entry.name + "' (attendu " +
                             entry.sha256 + ", obtenu " + *digest + ")");
    }
  }
  return {};
}

std::expected<void, std::string> check_restored_db_integrity(const fs::path& db_file, const util::Key32& master_key) {
  {
    db::PoolConfig config;
    config.max_size = 1;
    auto opened = db::open_pool_with_key(db_file, master_key, config);
    if (!opened) return std::unexpected("ouverture DB restaurée: " + opened.error().display());
    auto conn = db::pooled_connection(*opened);
    if (!conn) return std::unexpected("connexion DB restaurée: " + conn.error().display());
    // Every page is read once; a larger cache spares re-decrypting the
    // pages the check visits twice.
    (void)conn->get().exec("PRAGMA cache_size = -65536;");
    auto result = conn->get().query_value<std::string>("PRAGMA integrity_check");
    if (!result) return std::unexpected("integrity_check: " + result.error().message);
    if (*result != "ok") return std::unexpected("intégrité DB invalide: " + *result);
  }
  // The last connection has closed: SQLite folds its log back into the file.
  // A log left over would be lost by the copy into place.
  if (db::exists_quietly(db::wal_path(db_file))) {
    return std::unexpected(std::string("ouverture DB restaurée: journal non intégré au fichier"));
  }
  return {};
}

std::expected<ArtifactSource, std::string> ArtifactSource::folder(const fs::path& dir) {
  auto manifest = open_regular(dir / "manifest.json");
  if (!manifest) return std::unexpected("read manifest: " + manifest.error());
  if (manifest->size > kMaxManifestBytes)
    return std::unexpected(std::string("read manifest: manifest trop volumineux"));
  ArtifactSource source;
  source.manifest_text.resize(static_cast<std::size_t>(manifest->size));
  if (auto read = read_exactly(manifest->fd.get(), reinterpret_cast<std::uint8_t*>(source.manifest_text.data()),
                               source.manifest_text.size());
      !read) {
    return std::unexpected("read manifest: " + read.error());
  }
  source.archive_in_file = [dir]() -> std::expected<BkzRegion, std::string> {
    auto archive_file = find_archive(dir);
    if (!archive_file) return std::unexpected(std::move(archive_file.error()));
    // Read later in blocks by name: here only a regular file is taken.
    auto opened = open_regular(*archive_file);
    if (!opened) return std::unexpected("read bkz: " + opened.error());
    return BkzRegion{*archive_file, 0, opened->size};
  };
  return source;
}

std::expected<ArtifactSource, std::string> ArtifactSource::container_file(const fs::path& file) {
  auto opened = open_regular(file);
  if (!opened) return std::unexpected("lecture fichier: " + opened.error());
  const util::UniqueFd fd = std::move(opened->fd);
  const std::uint64_t size = opened->size;
  auto read_at = [&](std::uint64_t at, std::span<std::uint8_t> out) -> std::expected<void, std::string> {
    for (std::size_t done = 0; done < out.size();) {
      const ssize_t n = ::pread(fd.get(), out.data() + done, out.size() - done, static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        return std::unexpected("lecture fichier: " +
                               restore_error_text(n < 0 ? last_error() : std::make_error_code(std::errc::io_error)));
      done += static_cast<std::size_t>(n);
    }
    return {};
  };
  std::array<std::uint8_t, kContainerHeaderSize> head{};
  const std::size_t head_size = static_cast<std::size_t>(std::min<std::uint64_t>(size, head.size()));
  if (auto r = read_at(0, std::span(head).first(head_size)); !r) return std::unexpected(std::move(r.error()));
  auto layout = container_layout(std::span(head).first(head_size), size);
  if (!layout) return std::unexpected(std::move(layout.error()));
  if (layout->manifest_size > kMaxManifestBytes) return std::unexpected(std::string("manifest trop volumineux"));
  ArtifactSource source;
  source.manifest_text.resize(static_cast<std::size_t>(layout->manifest_size));
  if (auto r = read_at(layout->manifest_offset, std::span(reinterpret_cast<std::uint8_t*>(source.manifest_text.data()),
                                                          source.manifest_text.size()));
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  const BkzRegion region{file, layout->archive_offset, layout->archive_size};
  source.archive_in_file = [region]() -> std::expected<BkzRegion, std::string> { return region; };
  return source;
}

std::expected<RestoreDone, std::string> restore_artifact(const fs::path& artifact_dir, std::string_view password,
                                                         const RestoreTargets& targets, const RestoreOptions& options) {
  auto source = ArtifactSource::folder(artifact_dir);
  if (!source) return std::unexpected(std::move(source.error()));
  return restore_artifact(*source, password, targets, options);
}

std::expected<RestoreDone, std::string> restore_artifact(const ArtifactSource& source, std::string_view password,
                                                         const RestoreTargets& targets, const RestoreOptions& options) {
  step(options.at_step, "restore:manifest");
  auto manifest = parse_artifact_manifest(source.manifest_text);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  if (manifest->format_version > 1) {
    return std::unexpected(std::string("format de sauvegarde plus récent que cette version de l'app"));
  }
  if (manifest->db_schema_version > options.schema_version) {
    return std::unexpected(std::string("sauvegarde créée par une version plus récente (schéma incompatible)"));
  }
  auto image = util::base64_decode(manifest->wrapped_master_key);
  if (!image) return std::unexpected(std::string("wrapped key invalide"));
  auto salt = util::base64_decode(manifest->salt_backup);
  if (!salt) return std::unexpected(std::string("salt invalide"));
  if (salt->size() != 32) return std::unexpected(std::string("salt taille invalide"));
  if (auto names = check_manifest_names(*manifest); !names) return std::unexpected(std::move(names.error()));

  auto master_key = db::unwrap_master_key(*image, password);
  if (!master_key) return std::unexpected(std::string("mot de passe incorrect"));

  auto archive_key =
      derive_backup_key_from_salt(*master_key, util::Key32(std::span<const std::uint8_t, 32>(salt->data(), 32)));
  if (!archive_key) return std::unexpected(std::move(archive_key.error()));
  const ArchiveBounds bounds = archive_bounds(*manifest);
  // The tar of the archive, as many times as it is read: out of the buffer
  // it was decrypted in, or out of the file, decrypted again as it is read
  // (the whole file authenticated first, so nothing unauthenticated is ever
  // looked into, and again by each pass).
  std::function<TarStream()> tar;
  std::optional<ArtifactSource::Archive> archive;
  if (source.archive_in_file) {
    auto region = source.archive_in_file();
    if (!region) return std::unexpected(std::move(region.error()));
    if (auto authentic = bkz_authenticate(*archive_key, *region); !authentic) {
      return std::unexpected(std::move(authentic.error()));
    }
    tar = [&archive_key, region = *region, max = bounds.max_bytes] {
      return TarStream::zstd_pulled(bkz_plaintext_reader(*archive_key, region), max);
    };
  } else {
    auto read = source.archive();
    if (!read) return std::unexpected(std::move(read.error()));
    archive = std::move(*read);
    const std::span<std::uint8_t> file = archive->bytes();
    if (auto opened = bkz_open_in_place(*archive_key, file); !opened) {
      return std::unexpected(std::move(opened.error()));
    }
    const std::span<const std::uint8_t> compressed(file.data() + kBkzHeaderSize, file.size() - kBkzMinimumSize);
    tar = [compressed, max = bounds.max_bytes] { return TarStream::zstd(compressed, max); };
  }

  step(options.at_step, "restore:staging");
  auto staging = TempFolder::create(kRestoreStagingPrefix);
  if (!staging) return std::unexpected("staging: " + restore_error_text(staging.error()));
  auto top = scan_tar_prefix(tar());
  if (!top) return std::unexpected(std::move(top.error()));
  step(options.at_step, "restore:extract");
  std::map<std::string, std::string> digests;
  if (auto extracted = extract_tar_hardened(tar(), staging->path(), *top, extract_limits(*manifest, bounds), &digests);
      !extracted) {
    return std::unexpected(std::move(extracted.error()));
  }
  archive_key->wipe();
  archive.reset();

  step(options.at_step, "restore:verify");
  if (auto verified = verify_entry_hashes(staging->path(), *manifest, digests); !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  const fs::path staged_db = staging->path() / "db" / "quenterra.db3";
  if (!db::exists_quietly(staged_db)) {
    return std::unexpected(std::string("l'artefact ne contient pas db/quenterra.db3"));
  }
  step(options.at_step, "restore:integrity");
  if (auto sound = check_restored_db_integrity(staged_db, *master_key); !sound) {
    return std::unexpected(std::move(sound.error()));
  }

  SwapOptions swap;
  swap.key_bound = options.key_bound;
  swap.remove_when_done = stale_key_files(targets, options, *master_key);
  swap.at_step = options.at_step;
  auto swapped = restore_rollback(staging->path(), *image, targets, swap);
  if (!swapped) return std::unexpected(std::move(swapped.error()));
  if (options.remove_staging_in_background) std::move(*staging).remove_in_background();
  return std::move(*swapped);
}

}  // namespace tolvarin::backup
