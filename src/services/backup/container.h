#pragma once
// The backup container file (".tlbackup"): one file holding an artifact, so a
// backup can be kept, moved or uploaded whole. Layout (little-endian):
//
//   0  magic "TLB1"   4 version (1 written; 0 and 1 read)
//   5  manifest length (u32)   9 the manifest bytes   then the .bkz bytes to the end
//
// No checksum of its own: the archive's tag and the manifest's digests carry
// the integrity; callers keep the SHA-256 of the whole file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::backup {

inline constexpr std::string_view kContainerSuffix = "_tolvarin.tlbackup";

// The manifest and the first ".bkz" (exact lower-case extension, in listing
// order) of an artifact folder. "lecture manifest: ", "lecture dossier
// artefact: ", "lecture bkz: ", "archive .bkz absente de l'artefact",
// "manifest trop volumineux".
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> pack_backup_file(
    const std::filesystem::path& artifact_dir);

struct ContainerParts {
  std::span<const std::uint8_t> manifest;
  std::span<const std::uint8_t> archive;
};

// Where a container's parts lie, from its first kContainerHeaderSize bytes
// (or all of a shorter file) and its size, after the checks of
// unpack_backup_file (the same texts, in the same order).
inline constexpr std::size_t kContainerHeaderSize = 9;
struct ContainerLayout {
  std::uint64_t manifest_offset = 0;
  std::uint64_t manifest_size = 0;
  std::uint64_t archive_offset = 0;
  std::uint64_t archive_size = 0;
};
[[nodiscard]] std::expected<ContainerLayout, std::string> container_layout(std::span<const std::uint8_t> head,
                                                                           std::uint64_t size);

// The two parts of a container's bytes, after the checks of
// unpack_backup_file (the same texts, in the same order).
[[nodiscard]] std::expected<ContainerParts, std::string> split_container(std::span<const std::uint8_t> container);

// Checks the header, then writes "manifest.json" and "restored.bkz" into
// `staging` (created when missing). Texts, in order of checking:
// "fichier .tlbackup tronqué (en-tête)", "format .tlbackup invalide",
// "fichier .tlbackup plus récent que cette version de l'application",
// "fichier .tlbackup tronqué (manifest)", "fichier .tlbackup tronqué (archive
// bkz absente)"; then "création dossier: ", "écriture manifest: ",
// "écriture bkz: " with the system's text. The manifest's JSON and the
// archive's header are not looked at here.
[[nodiscard]] std::expected<void, std::string> unpack_backup_file(std::span<const std::uint8_t> container,
                                                                  const std::filesystem::path& staging);

// The container's bytes from the two parts of an artifact.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> pack_container(
    std::string_view manifest, std::span<const std::uint8_t> archive);

struct WrittenContainer {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::string sha256;
};

// Packs the artifact and writes it (write_atomic) as
// "<created_at>_<uuid>_tolvarin.tlbackup" into `folder` (created when
// missing). Errors are the system's text alone, or the packing's.
[[nodiscard]] std::expected<WrittenContainer, std::string> write_container(const std::filesystem::path& artifact_dir,
                                                                           const std::filesystem::path& folder,
                                                                           std::uint64_t created_at);

// Writes container bytes the same way.
[[nodiscard]] std::expected<WrittenContainer, std::string> write_container_bytes(std::span<const std::uint8_t> bytes,
                                                                                 const std::filesystem::path& folder,
                                                                                 std::uint64_t created_at);

// Packs a manifest and the archive read from the file `archive` as
// pack_container does and writes the container the same way, copying the
// archive in blocks of a fixed size (an archive as large as the practice is
// never held in memory). "lecture bkz: " when the archive cannot be opened.
[[nodiscard]] std::expected<WrittenContainer, std::string> write_container_from_file(
    std::string_view manifest, const std::filesystem::path& archive, const std::filesystem::path& folder,
    std::uint64_t created_at);

}  // namespace tolvarin::backup
