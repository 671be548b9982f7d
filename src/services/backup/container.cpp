/*
 * Packs an artifact's manifest and encrypted archive into one container file, and takes such a
 * file apart again. A container is the magic "TLB1", a version byte, the manifest length in four
 * little-endian bytes, the manifest, then the archive up to the end of the file. Since the
 * archive's length is not stored, container_layout works it out from the total size, and
 * split_container and unpack_backup_file rely on that one check. Writing goes either through a
 * buffer holding the whole container or, in write_container_from_file, straight from the archive
 * file; both return the path, size and SHA-256 of what was written.
 */
#include "services/backup/container.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <system_error>

#include "services/backup/artifact.h"
#include "util/private_dirs.h"
#include "util/random.h"
#include "util/regular_file.h"
#include "util/sha256.h"
#include "util/unique_fd.h"
#include "util/write_atomic.h"

namespace tolvarin::backup {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHeaderSize = kContainerHeaderSize;

std::string container_error_text(const std::error_code& ec) { return ec.message(); }

// Appends the whole file to `out` (a regular file only).
std::expected<void, std::error_code> append_file(const fs::path& file, std::vector<std::uint8_t>& out) {
  // Bytes already in `out` are kept and the file lands after them, which lets pack_backup_file put
  // the archive right behind the manifest. On failure `out` may already have grown, so the caller
  // must drop it.
  auto opened = util::open_regular_file(file);
  if (!opened && opened.error().kind == util::FileError::Kind::not_regular) {
    return std::unexpected(util::not_a_regular_file());
  }
  if (!opened) return std::unexpected(opened.error().code);
  const std::size_t at = out.size();
  out.resize(at + opened->size);
  auto read = util::read_up_to(opened->fd.get(), std::span(out).subspan(at));
  if (!read) return std::unexpected(read.error());
  // A file that became shorter after it was opened would leave zero bytes at the end of the
  // buffer, so a short read counts as an error.
  if (*read != opened->size) return std::unexpected(std::make_error_code(std::errc::io_error));
  return {};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> pack_backup_file(const fs::path& artifact_dir) {
  std::vector<std::uint8_t> manifest;
  if (auto read = append_file(artifact_dir / "manifest.json", manifest); !read) {
    return std::unexpected("lecture manifest: " + container_error_text(read.error()));
  }
  std::error_code ec;
  fs::directory_iterator it(artifact_dir, ec);
  if (ec) return std::unexpected("lecture dossier artefact: " + container_error_text(ec));
  std::optional<fs::path> archive;
  // Takes the first ".bkz" the directory gives, in no defined order, so the artifact folder is
  // expected to hold just one.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // items that cannot be read are passed over
    if (it->path().extension() == ".bkz") {
      archive = it->path();
      break;
    }
  }
  if (!archive) return std::unexpected(std::string("archive .bkz absente de l'artefact"));
  // The length field has four bytes; a manifest of 2^32 bytes or more would be cut by the cast
  // below.
  if (manifest.size() >= (std::uint64_t{1} << 32)) return std::unexpected(std::string("manifest trop volumineux"));

  std::vector<std::uint8_t> out;
  // The size only serves to reserve memory. If it cannot be read, the buffer grows as needed, and
  // append_file reports any real trouble with the archive.
  const auto archive_size = fs::file_size(*archive, ec);
  out.reserve(kHeaderSize + manifest.size() + (ec ? 0 : archive_size));
  out.insert(out.end(), {'T', 'L', 'B', '1', 1});
  const auto length = static_cast<std::uint32_t>(manifest.size());
  // Lowest byte first: a manifest of 300 bytes (0x012C) gives 2C 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  out.insert(out.end(), manifest.begin(), manifest.end());
  if (auto read = append_file(*archive, out); !read)
    return std::unexpected("lecture bkz: " + container_error_text(read.error()));
  return out;
}

// Must write the same header as pack_backup_file, since container_layout reads both. An empty
// `archive` is accepted and gives just the header and manifest, which write_container_from_file
// uses as the start of its file.
std::expected<std::vector<std::uint8_t>, std::string> pack_container(std::string_view manifest,
                                                                     std::span<const std::uint8_t> archive) {
  if (manifest.size() >= (std::uint64_t{1} << 32)) return std::unexpected(std::string("manifest trop volumineux"));
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderSize + manifest.size() + archive.size());
  out.insert(out.end(), {'T', 'L', 'B', '1', 1});
  const auto length = static_cast<std::uint32_t>(manifest.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  out.insert(out.end(), manifest.begin(), manifest.end());
  out.insert(out.end(), archive.begin(), archive.end());
  return out;
}

// `head` must hold the whole header whenever `size` reaches kHeaderSize; `size` is that of the
// entire container, so the layout can be found without loading the rest. Nothing in the manifest
// or archive is looked at.
std::expected<ContainerLayout, std::string> container_layout(std::span<const std::uint8_t> head, std::uint64_t size) {
  // Comes before any access to `head`, which may be shorter than a header or empty when the
  // container is.
  if (size < kHeaderSize) return std::unexpected(std::string("fichier .tlbackup tronqué (en-tête)"));
  if (std::memcmp(head.data(), "TLB1", 4) != 0) return std::unexpected(std::string("format .tlbackup invalide"));
  if (head[4] > 1) {
    return std::unexpected(std::string("fichier .tlbackup plus récent que cette version de l'application"));
  }
  std::uint64_t length = 0;
  // Goes from the highest byte, head[8], down to head[5]: 2C 01 00 00 gives 300 again. The sum is
  // 64-bit, so adding the header to the largest length cannot wrap around.
  for (int i = 3; i >= 0; --i) length = (length << 8) | head[5 + static_cast<std::size_t>(i)];
  if (size < kHeaderSize + length) {
    return std::unexpected(std::string("fichier .tlbackup tronqué (manifest)"));
  }
  // A container that ends right after its manifest gets its own text, so the archive size returned
  // below is at least 1.
  if (size == kHeaderSize + length) {
    return std::unexpected(std::string("fichier .tlbackup tronqué (archive bkz absente)"));
  }
  // For a container of 1000 bytes with a manifest of 300, the manifest starts at 9 and the archive
  // at 309, with 691 bytes.
  return ContainerLayout{kHeaderSize, length, kHeaderSize + length, size - kHeaderSize - length};
}

// The parts are views into `container`, not copies, so they must not outlive its bytes.
std::expected<ContainerParts, std::string> split_container(std::span<const std::uint8_t> container) {
  auto layout =
      container_layout(container.first(std::min<std::size_t>(container.size(), kHeaderSize)), container.size());
  if (!layout) return std::unexpected(std::move(layout.error()));
  return ContainerParts{container.subspan(layout->manifest_offset, layout->manifest_size),
                        container.subspan(layout->archive_offset)};
}

std::expected<void, std::string> unpack_backup_file(std::span<const std::uint8_t> container, const fs::path& staging) {
  // Checked before the folder is made, so a container that is refused leaves nothing on disk.
  auto parts = split_container(container);
  if (!parts) return std::unexpected(std::move(parts.error()));
  if (const std::error_code ec = util::create_private_directories(staging)) {
    return std::unexpected("création dossier: " + container_error_text(ec));
  }
  if (auto w = util::write_atomic(staging / "manifest.json", parts->manifest); !w) {
    return std::unexpected("écriture manifest: " + container_error_text(w.error()));
  }
  // The name is fixed because the container does not record the archive's own; the extension stays
  // ".bkz".
  if (auto w = util::write_atomic(staging / "restored.bkz", parts->archive); !w) {
    return std::unexpected("écriture bkz: " + container_error_text(w.error()));
  }
  return {};
}

std::expected<WrittenContainer, std::string> write_container_bytes(std::span<const std::uint8_t> bytes,
                                                                   const fs::path& folder, std::uint64_t created_at) {
  const std::string digest =
      util::sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (const std::error_code ec = util::create_private_directories(folder))
    return std::unexpected(container_error_text(ec));
  // The random part keeps two containers of the same second apart: the time alone would give them
  // the same name.
  const fs::path file = folder / (std::to_string(created_at) + "_" + util::uuid_v4() + std::string(kContainerSuffix));
  if (auto w = util::write_atomic(file, bytes); !w) return std::unexpected(container_error_text(w.error()));
  return WrittenContainer{file, bytes.size(), digest};
}

std::expected<WrittenContainer, std::string> write_container_from_file(std::string_view manifest,
                                                                       const fs::path& archive, const fs::path& folder,
                                                                       std::uint64_t created_at) {
  // Everything that comes before the archive, made with the same code as a container built in
  // memory.
  auto head = pack_container(manifest, {});
  if (!head) return std::unexpected(std::move(head.error()));
  // Opened before the destination folder is created, so a missing archive leaves no new folder
  // behind.
  util::UniqueFd in(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0)
    return std::unexpected("lecture bkz: " + container_error_text(std::error_code(errno, std::generic_category())));
  if (const std::error_code ec = util::create_private_directories(folder))
    return std::unexpected(container_error_text(ec));
  const fs::path file = folder / (std::to_string(created_at) + "_" + util::uuid_v4() + std::string(kContainerSuffix));
  util::Sha256 digest;
  std::uint64_t size = 0;
  // Digest and size are gathered from the bytes as they are written, header first, so the file
  // need not be read again and the archive is never whole in memory. They are complete only once
  // write_atomic_with has succeeded.
  auto written = util::write_atomic_with(file, [&](int out) -> std::expected<void, std::error_code> {
    digest.update(std::span<const std::uint8_t>(*head));
    if (auto w = util::write_all(out, *head); !w) return w;
    size = head->size();
    return util::copy_rest(in.get(), out, [&](std::span<const std::uint8_t> piece) {
      digest.update(piece);
      size += piece.size();
    });
  });
  if (!written) return std::unexpected(container_error_text(written.error()));
  return WrittenContainer{file, size, digest.hex()};
}

std::expected<WrittenContainer, std::string> write_container(const fs::path& artifact_dir, const fs::path& folder,
                                                             std::uint64_t created_at) {
  // Holds the whole container in memory, unlike write_container_from_file, so its cost grows with
  // the archive.
  auto bytes = pack_backup_file(artifact_dir);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return write_container_bytes(*bytes, folder, created_at);
}

}  // namespace tolvarin::backup
